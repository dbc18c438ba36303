// A check run's alerts through the real webhook client to a Discord-like
// receiver that keeps a rate-limit bucket and Discord's size limits: while
// the bucket has room every record is a message of its own; once the limit
// would hold the next alert back, the run's remaining records go up to ten
// to a message, in query order, each embed exactly as it would have been
// alone. The rows come from a fake query: what is tested is the posting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check/run.h"
#include "check/run_posts.h"
#include "discord/alert.h"
#include "discord/discord.h"
#include "discord/discord_limits.h"
#include "discord/json_writer.h"
#include "support/discord_webhook.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/log_capture.h"
#include "support/named_zone.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::DiscordWebhook;
using testing::ReceivedRequest;
using testing::Reply;

constexpr char kHookPath[] = "/api/webhooks/2718/pack-token";

// `count` stuck records with ids from 1, their texts `service` and so on.
std::vector<BindAgent> Stuck(int count, const std::string& service = "Pulsa & Data", const std::string& account = "SN",
                             const std::string& agent = "Agen Rina") {
  std::vector<BindAgent> rows;
  for (int id = 1; id <= count; ++id) {
    BindAgent a;
    a.ID = id;
    a.Status = id % 2 ? 4 : 8;
    a.DailyReset = true;
    a.DailyResetAt = std::chrono::floor<std::chrono::minutes>(SystemClock().Now()) - 4min + std::chrono::seconds(id % 60);
    a.ServiceName = service;
    a.AccidSnid = account + "-" + std::to_string(id);
    a.AgentName = agent;
    rows.push_back(a);
  }
  return rows;
}

// The run's rows, as a query would have read them.
class FixedRows final : public StuckAgentSource {
 public:
  explicit FixedRows(std::vector<BindAgent> rows) : rows_(std::move(rows)) {}
  Error Query(MonoTime, WallTime, WallTime, std::vector<BindAgent>* out) override {
    *out = rows_;
    return Error();
  }

 private:
  const std::vector<BindAgent> rows_;
};

// One accepted message: its embeds in order and the ids they alert.
struct Message {
  std::vector<nlohmann::json> embeds;
  std::vector<int64_t> ids;
};

class PackingTest : public ::testing::Test {
 protected:
  PackingTest() {
    settings.WebhookURL = receiver.Url(kHookPath);
    env.CaFile = certs.ca_file();
  }

  // One check run of `rows` through the run's production posts, on the real
  // clock.
  void Run(const std::vector<BindAgent>& rows) {
    const WebhookClient client(settings, fallback, DefaultUsername, env, SystemClock(), log.logger(), buckets, stop,
                               [] { return 0.0; });
    const PostingContext posting{SystemClock(), testing::UtcZone(), log.logger(), client, "packing-host", login};
    RunPosts posts(posting);
    FixedRows source(rows);
    const auto started = std::chrono::steady_clock::now();
    RunStuckAgentCheck({SystemClock(), log.logger(), source, posts}, 4, "First Check", SystemClock().Now());
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }

  // The messages the receiver accepted, in order.
  std::vector<Message> Messages() const {
    std::vector<Message> messages;
    for (const DiscordWebhook::Post& post : discord.Accepted()) {
      Message m;
      const nlohmann::json body = nlohmann::json::parse(post.body);
      for (const nlohmann::json& embed : body["embeds"]) {
        m.embeds.push_back(embed);
        const std::string description = embed["description"];
        const size_t at = description.find("**Account:** SN-");
        m.ids.push_back(at == std::string::npos ? 0 : std::stoll(description.substr(at + 16)));
      }
      messages.push_back(std::move(m));
    }
    return messages;
  }

  size_t Count(std::string_view prefix) const {
    size_t n = 0;
    for (const std::string& m : log.Messages()) n += m.starts_with(prefix);
    return n;
  }

  // Every embed as it would have been alone: the alert composed at the
  // check time it shows.
  void ExpectEachEmbedAsAlone(const std::vector<Message>& messages, const std::vector<BindAgent>& rows) {
    for (const Message& m : messages) {
      for (size_t i = 0; i < m.embeds.size(); ++i) {
        ASSERT_GE(m.ids[i], 1);
        const std::optional<WallTime> stamp =
            testing::ParseUtc(m.embeds[i]["timestamp"].get<std::string>(), "%Y-%m-%dT%H:%M:%SZ");
        ASSERT_TRUE(stamp);
        DiscordMessage alone;
        alone.Embeds.push_back(ComposeAlert(AlertRecordOf(rows[static_cast<size_t>(m.ids[i] - 1)]), "First Check", 4,
                                            *stamp, testing::UtcZone())
                                   .embed);
        EXPECT_EQ(m.embeds[i].dump(), nlohmann::json::parse(MarshalDiscordMessage(alone))["embeds"][0].dump());
      }
    }
  }

  testing::TestCertificates certs;
  DiscordWebhook discord{5, 1s};
  testing::TlsReceiver receiver{certs};
  testing::LogCapture log;
  DiscordSettings settings;
  const DatabaseSettings login;
  std::string fallback;
  HttpEnvironment env;
  WebhookBuckets buckets;
  StopDeadline stop;
  std::chrono::milliseconds took{0};
};

TEST_F(PackingTest, ARoomyBucketSendsEveryRecordInAMessageOfItsOwn) {
  DiscordWebhook roomy(50, 2s);
  receiver.SetHandler(roomy.Handler());
  const std::vector<BindAgent> rows = Stuck(3);
  Run(rows);
  const std::vector<ReceivedRequest> requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const ReceivedRequest& r : requests) {
    EXPECT_EQ(nlohmann::json::parse(r.body)["embeds"].size(), 1u) << r.body;
  }
  EXPECT_EQ(Count("[DISCORD] Webhook sent successfully"), 3u);
  EXPECT_THAT(log.Messages(), ::testing::Contains("[CHECK] Discord alerts: 3/3 sent successfully"));
}

// 50 records at 5 posts per second: the first five go one by one, then the
// bucket is known empty and the other 45 go ten to a message.
TEST_F(PackingTest, AFullBucketPacksTheRestOfTheRunInQueryOrder) {
  receiver.SetHandler(discord.Handler());
  const std::vector<BindAgent> rows = Stuck(50);
  Run(rows);

  const std::vector<Message> messages = Messages();
  std::vector<int64_t> delivered;
  std::vector<size_t> sizes;
  for (const Message& m : messages) {
    delivered.insert(delivered.end(), m.ids.begin(), m.ids.end());
    sizes.push_back(m.embeds.size());
  }
  std::vector<int64_t> in_order(50);
  for (int i = 0; i < 50; ++i) in_order[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(delivered, in_order) << "each record once, in the query's order";
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 1, 1, 1, 10, 10, 10, 10, 5}));
  ExpectEachEmbedAsAlone(messages, rows);
  EXPECT_EQ(discord.Invalid(), 0);
  EXPECT_EQ(discord.Refused(), 0);
  EXPECT_EQ(Count("[DISCORD] Sending alert for bind_agent_id="), 50u);
  EXPECT_EQ(Count("[DISCORD] Webhook sent successfully"), messages.size());
  EXPECT_EQ(Count("[DISCORD] \u2713 Alert sent successfully for bind_agent_id="), 50u);
  EXPECT_THAT(log.Messages(), ::testing::Contains("[CHECK] Discord alerts: 50/50 sent successfully"));
  // Ten messages take one refill of the bucket at least.
  EXPECT_GE(took, discord.Floor(static_cast<int>(messages.size())));
  std::cout << "50 records in " << messages.size() << " messages, " << took.count() << " ms (floor "
            << discord.Floor(static_cast<int>(messages.size())).count() << " ms)\n";
}

// Embeds of some 2,250 units each: two to a message, none over 6,000.
TEST_F(PackingTest, LongAlertsGoFewerToAMessageWithinDiscordsTotal) {
  receiver.SetHandler(discord.Handler());
  // Astral characters count twice: 300 emoji are 600 units.
  std::string emoji;
  for (int i = 0; i < 300; ++i) emoji += "\U0001F525";
  const std::vector<BindAgent> rows = Stuck(20, std::string(700, 'S') + emoji, "SN", emoji);
  Run(rows);
  const std::vector<Message> messages = Messages();
  size_t delivered = 0;
  for (const Message& m : messages) {
    size_t units = 0;
    for (const nlohmann::json& e : m.embeds) {
      units += Utf16Length(e["title"].get<std::string>()) + Utf16Length(e["description"].get<std::string>());
    }
    EXPECT_LE(units, kMaxEmbedTextUnits);
    EXPECT_LE(m.embeds.size(), 2u);
    delivered += m.embeds.size();
  }
  EXPECT_EQ(delivered, 20u);
  EXPECT_EQ(discord.Invalid(), 0);
  EXPECT_GT(messages.size(), 5u + 5u) << "packed messages, fewer embeds each";
  ExpectEachEmbedAsAlone(messages, rows);
}

// A packed message that Discord refuses fails each record it carried, with
// the message's error; the others are counted as sent.
TEST_F(PackingTest, ARefusedPackedMessageFailsEachOfItsRecords) {
  receiver.SetHandler([this](const ReceivedRequest& r) {
    if (nlohmann::json::parse(r.body)["embeds"].size() > 1) {
      return Reply::Status(400, R"({"message": "Invalid Form Body", "code": 50035})");
    }
    return discord.Answer(r);
  });
  Run(Stuck(12));
  const std::string error = R"(discord API error: status 400: {"message": "Invalid Form Body", "code": 50035})";
  std::vector<std::string> failures;
  for (const std::string& m : log.Messages()) {
    if (m.starts_with("[ERROR]")) failures.push_back(m);
  }
  ASSERT_EQ(failures.size(), 14u) << testing::Listing(log.Messages());
  for (int id = 6; id <= 12; ++id) {
    const size_t k = static_cast<size_t>(id - 6) * 2;
    EXPECT_EQ(failures[k], "[ERROR] Discord webhook failed: " + error);
    EXPECT_EQ(failures[k + 1], "[ERROR] Failed Discord alert for bind_agent_id=" + std::to_string(id) + ": " + error);
  }
  EXPECT_THAT(log.Messages(), ::testing::Contains("[CHECK] Discord alerts: 5/12 sent successfully"));
}

TEST_F(PackingTest, PackingSwitchedOffSendsOneMessagePerRecord) {
  settings.PackWhenLimited = false;
  receiver.SetHandler(discord.Handler());
  Run(Stuck(50));
  const std::vector<Message> messages = Messages();
  EXPECT_EQ(messages.size(), 50u);
  for (const Message& m : messages) EXPECT_EQ(m.embeds.size(), 1u);
  EXPECT_EQ(Count("[DISCORD] Webhook sent successfully"), 50u);
}

}  // namespace
}  // namespace bam
