// Alerts for records with long texts, posted through the real client to a
// receiver that enforces Discord's size limits as Discord counts them: each
// is accepted, cut only as far as it must be, and says so in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "discord/alert.h"
#include "discord/discord.h"
#include "discord/webhook_client.h"
#include "support/discord_webhook.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using testing::UtcAt;
using ::testing::ElementsAre;

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kSiren = "\xF0\x9F\x9A\xA8";  // two UTF-16 units

AlertRecord Agent(std::string service, std::string account, std::string agent) {
  AlertRecord a;
  a.ID = 42;
  a.Status = 4;
  a.DailyResetAt = UtcAt(2025, 1, 31, 10, 0, 45);
  a.ServiceName = std::move(service);
  a.AccidSnid = std::move(account);
  a.AgentName = std::move(agent);
  return a;
}

// What follows "**<label>:** " up to the line's end in `description`.
std::string Field(const std::string& description, const std::string& label) {
  const std::string head = "**" + label + ":** ";
  const size_t start = description.find(head);
  if (start == std::string::npos) return "(no " + label + " line)";
  const size_t from = start + head.size();
  return description.substr(from, description.find('\n', from) - from);
}

// UTF-16 units of valid UTF-8, counted here on their own.
size_t Units(const std::string& text) {
  size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    units += ((b & 0xC0) != 0x80) + (b >= 0xF0);
  }
  return units;
}

class AlertSizeTest : public ::testing::Test {
 protected:
  AlertSizeTest() {
    settings.WebhookURL = receiver.Url("/api/webhooks/42/size-token");
    env.CaFile = certs.ca_file();
    receiver.SetHandler(discord.Handler());
  }

  // Posts the alert for `agent`; the description as accepted, or empty.
  std::string Post(const AlertRecord& agent, testing::LogCapture& log) {
    const WebhookClient client(settings, fallback, DefaultUsername, env, clock, log.logger(), buckets, stop,
                               [] { return 0.0; });
    ClientPoster poster(client, SendOptions{});
    const size_t before = discord.Accepted().size();
    Error err;
    PostAlerts({clock, testing::UtcZone(), log.logger(), poster}, {&agent, 1}, "First Check", 4,
               [&](size_t, const Error& posted) { err = posted; });
    EXPECT_TRUE(err.ok()) << err.message();
    const std::vector<testing::DiscordWebhook::Post> accepted = discord.Accepted();
    if (accepted.size() != before + 1) return "";
    return nlohmann::json::parse(accepted.back().body)["embeds"][0]["description"].get<std::string>();
  }

  testing::TestCertificates certs;
  testing::TlsReceiver receiver{certs};
  testing::DiscordWebhook discord{1000, std::chrono::seconds(1)};
  testing::ManualClock clock{UtcAt(2025, 1, 31, 10, 4, 7)};
  DiscordSettings settings;
  std::string fallback;
  HttpEnvironment env;
  WebhookBuckets buckets;
  StopDeadline stop;
};

TEST_F(AlertSizeTest, LongTextsAreCutToDiscordsLimitsAndTheAlertIsAccepted) {
  // The description's own text, measured on an alert of ordinary size.
  testing::LogCapture ordinary_log(clock);
  const std::string ordinary = Post(Agent("Payments", "SN-001", "Rina"), ordinary_log);
  ASSERT_FALSE(ordinary.empty());
  const size_t fixed = Units(ordinary) - 8 - 6 - 4;
  const size_t room = 4096 - fixed;  // for the three texts together

  struct Case {
    std::string name;
    AlertRecord agent;
    bool shortened;
    // Expected lengths in UTF-16 units of service, account, agent as sent.
    std::vector<size_t> units;
  };
  const std::string s5000(5000, 'S'), a5000(5000, 'A'), g5000(5000, 'G');
  // The service's share beside the other two, and a name whose sirens
  // straddle its cut: one unit is left in front of the ellipsis, too few for
  // a siren.
  const size_t alone = room - 6 - 4;
  std::string sirens(alone % 2 == 1 ? 1 : 2, 'x');
  for (int i = 0; i < 2500; ++i) sirens += kSiren;
  // Even shares of texts equally long, the earlier field taking the lesser.
  const size_t third = room / 3, second_third = (room - third) / 2;
  const std::vector<Case> cases = {
      {"service of 5,000", Agent(s5000, "SN-001", "Rina"), true, {alone, 6, 4}},
      {"service and agent of 5,000: an even share each", Agent(s5000, "SN-001", g5000), true,
       {(room - 6) / 2, 6, room - 6 - (room - 6) / 2}},
      {"all three of 5,000", Agent(s5000, a5000, g5000), true, {third, second_third, room - third - second_third}},
      {"emoji at the cut", Agent(sirens, "SN-001", "Rina"), true, {alone - 1, 6, 4}},
      {"a service exactly at the limit", Agent(std::string(alone, 'S'), "SN-001", "Rina"), false, {alone, 6, 4}},
      {"one unit over the limit", Agent(std::string(alone + 1, 'S'), "SN-001", "Rina"), true, {alone, 6, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log(clock);
    const std::string description = Post(c.agent, log);
    ASSERT_FALSE(description.empty()) << "refused: " << discord.Invalid() << " bodies over the limits";
    EXPECT_LE(Units(description), 4096u);
    const std::vector<std::string> stored = {c.agent.ServiceName, c.agent.AccidSnid, c.agent.AgentName};
    const std::vector<std::string> sent = {Field(description, "Service"), Field(description, "Account"),
                                           Field(description, "Agent")};
    for (size_t i = 0; i < stored.size(); ++i) {
      if (sent[i] == stored[i]) continue;
      // A cut text: a head of the stored one, whole characters, then "…".
      ASSERT_TRUE(sent[i].ends_with(kEllipsis)) << i;
      const std::string head = sent[i].substr(0, sent[i].size() - kEllipsis.size());
      EXPECT_TRUE(stored[i].starts_with(head)) << i;
      EXPECT_TRUE(head.size() == stored[i].size() || (static_cast<unsigned char>(stored[i][head.size()]) & 0xC0) != 0x80)
          << "cut inside a character";
    }
    EXPECT_EQ((std::vector<size_t>{Units(sent[0]), Units(sent[1]), Units(sent[2])}), c.units);
    const std::string sending = "[DISCORD] Sending alert for bind_agent_id=42 (" + c.agent.ServiceName +
                                ", status=4, reset_time=10:00)";
    const std::string sent_ok = "[DISCORD] \xE2\x9C\x93 Alert sent successfully for bind_agent_id=42";
    if (c.shortened) {
      EXPECT_THAT(log.Messages(),
                  ElementsAre("[WARN] Alert for bind_agent_id=42 shortened to Discord's size limits", sending,
                              "[DISCORD] Webhook sent successfully (status 204)", sent_ok));
    } else {
      EXPECT_THAT(log.Messages(), ElementsAre(sending, "[DISCORD] Webhook sent successfully (status 204)", sent_ok));
    }
  }
  EXPECT_EQ(discord.Invalid(), 0);
}

TEST_F(AlertSizeTest, TheReceiverRefusesWhatDiscordRefuses) {
  // The same long text, uncut, is refused: the receiver holds the client to
  // Discord's limits.
  testing::LogCapture log(clock);
  const WebhookClient client(settings, fallback, DefaultUsername, env, clock, log.logger(), buckets, stop,
                             [] { return 0.0; });
  DiscordEmbed embed;
  embed.Title = "t";
  embed.Description = std::string(4000, 'd') + kSiren + kSiren + std::string(93, 'd');  // 4097 units
  const Error err = client.Post("", {embed});
  EXPECT_EQ(err.message(),
            R"(discord API error: status 400: {"message":"Invalid Form Body","code":50035,"errors":{"embeds":{"0":)"
            R"({"description":{"_errors":[{"code":"BASE_TYPE_MAX_LENGTH","message":"Must be 4096 or fewer in length."}]}}}}})");
  EXPECT_EQ(discord.Invalid(), 1);
}

}  // namespace
}  // namespace bam
