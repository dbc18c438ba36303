// The service binary in real time against a Discord-like webhook that keeps
// a bucket of posts per window: a check of many stuck records is paced by
// the bucket and delivers every alert once, in the query's order; a webhook
// that refuses everything makes each alert give up after 5 attempts; two
// runs in one minute share one webhook's bucket. The scenarios run side by
// side, each with a database, a receiver and a service of its own, and all
// wait for the same check minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/discord_webhook.h"
#include "support/e2e_fixtures.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/e2e_steps.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::minutes;
using testing::DiscordWebhook;
using testing::InsertStuck;
using testing::Listing;
using testing::ServiceConfig;
using testing::ServiceProcess;
using testing::ServiceSetup;
using testing::SqlDateTime;
using testing::StartingWith;
using testing::StuckAccount;
using testing::TestCertificates;
using testing::TestDatabase;
using testing::TlsReceiver;

using testing::RunsChecksAndStops;
using testing::Timeline;
using testing::WrapperAllowance;
constexpr const char* kDuration = testing::kDurationPrefix;

// The duration of a "[CHECK] Duration: " record ("18.2s", "1m2.5s", "950ms").
milliseconds DurationOf(const std::string& record) {
  static const std::regex form(R"(\[CHECK\] Duration: (?:([0-9]+)m)?([0-9.]+)(ms|s))");
  std::smatch m;
  if (!std::regex_match(record, m, form)) return milliseconds::max();
  const double unit = m[3] == "ms" ? 1 : 1000;
  return milliseconds(static_cast<int64_t>((m[1].matched ? std::stod(m[1]) * 60000 : 0) + std::stod(m[2]) * unit));
}

// The accounts of the accepted posts ("SN-0007"), in the order accepted and,
// within a packed message, in the order of its embeds.
std::vector<std::string> AccountsPosted(const DiscordWebhook& discord) {
  static const std::regex account(R"(\*\*Account:\*\* (SN-[0-9]{4}))");
  std::vector<std::string> out;
  for (const DiscordWebhook::Post& p : discord.Accepted()) {
    for (auto it = std::sregex_iterator(p.body.begin(), p.body.end(), account); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str());
    }
  }
  return out;
}

// The service's configuration with packing switched off: every record its
// own message, whatever the bucket says.
std::string UnpackedConfig(const DatabaseSettings& database, const std::string& webhook_url) {
  return ServiceConfig(database, webhook_url, "") + "  pack_when_limited: false\n";
}

// The accounts in the order the service's "Sending alert" records name their
// records (ids 1 to N hold accounts SN-0001 to SN-N).
std::vector<std::string> AccountsAlerted(const std::vector<std::string>& records) {
  const std::string prefix = "[DISCORD] Sending alert for bind_agent_id=";
  std::vector<std::string> out;
  for (const std::string& r : StartingWith(records, prefix)) {
    out.push_back(StuckAccount(std::stoi(r.substr(prefix.size()))));
  }
  return out;
}

// One check of `count` stuck records against a bucket of `limit` per
// `window`: every alert delivered once, in the query's order, at most one
// 429, and the check's duration at least the bucket's floor for the messages
// it took (the receiver accepts no faster) and within 1.2 times it. Unpacked,
// each record is its own message; packed, the records still waiting once the
// bucket is empty go up to ten to a message.
void PacedCheck(const Timeline& t, const char* name, int count, int limit, milliseconds window, bool packed) {
  SCOPED_TRACE(name);
  const WallTime reset = t.due - minutes(4);
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(InsertStuck(db, count, reset));
  DiscordWebhook discord(limit, window);
  TlsReceiver receiver(t.certs);
  receiver.SetHandler(discord.Handler());
  const std::string path = "/api/webhooks/2001/paced-token";
  const std::string config =
      packed ? ServiceConfig(db.Settings(), receiver.Url(path), "") : UnpackedConfig(db.Settings(), receiver.Url(path));
  ServiceProcess service(ServiceSetup(config, t.certs.ca_file()));
  ASSERT_TRUE(
      RunsChecksAndStops(service, t.due, t.due + 30s + discord.Floor(count) * 12 / 10 + WrapperAllowance(count)));
  EXPECT_EQ(service.process().Stderr().find("paced-token"), std::string::npos);

  const std::vector<std::string> records = service.Records();
  const std::string all = std::to_string(count);
  EXPECT_EQ(StartingWith(records, "[CHECK] Discord alerts: "),
            std::vector<std::string>{"[CHECK] Discord alerts: " + all + "/" + all + " sent successfully"});
  EXPECT_TRUE(StartingWith(records, "[ERROR]").empty()) << Listing(records);
  const std::vector<std::string> alerted = AccountsAlerted(records);
  ASSERT_EQ(alerted.size(), static_cast<size_t>(count));
  EXPECT_EQ(AccountsPosted(discord), alerted) << "each alert once, in the order the query returned the records";
  EXPECT_LE(discord.Refused(), 1);
  EXPECT_LE(StartingWith(records, "[DISCORD] Rate limited (status 429), retrying in ").size(), 1u);

  const std::vector<DiscordWebhook::Post> posts = discord.Accepted();
  if (packed) {
    EXPECT_LT(posts.size(), static_cast<size_t>(count));
    EXPECT_GE(posts.size(), static_cast<size_t>(count / 10));
  } else {
    ASSERT_EQ(posts.size(), static_cast<size_t>(count));
  }
  ASSERT_FALSE(posts.empty());
  const milliseconds floor = discord.Floor(static_cast<int>(posts.size()));
  EXPECT_GE(posts.back().at - posts.front().at, floor) << "the receiver let posts through faster than its bucket";
  const std::vector<std::string> durations = StartingWith(records, kDuration);
  ASSERT_EQ(durations.size(), 1u);
  const milliseconds took = DurationOf(durations[0]);
  EXPECT_GE(took, floor) << durations[0];
  EXPECT_LE(took, floor * 12 / 10 + WrapperAllowance(count)) << durations[0] << ", floor " << floor.count() << " ms";
  std::cout << name << ": " << posts.size() << " messages in " << took.count() << " ms, floor " << floor.count()
            << " ms\n";
}

// A webhook that answers 429 to everything, asking for 0.2 s: each of the
// three alerts gives up after its fifth attempt with the failure records,
// and the check ends with its summary.
void EveryPostRefused(const Timeline& t) {
  SCOPED_TRACE("every post refused");
  const WallTime reset = t.due - minutes(4);
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(InsertStuck(db, 3, reset));
  DiscordWebhook discord(5, 2s);
  discord.RefuseAll(200ms);
  TlsReceiver receiver(t.certs);
  receiver.SetHandler(discord.Handler());
  ServiceProcess service(ServiceSetup(UnpackedConfig(db.Settings(), receiver.Url("/api/webhooks/2002/refused")),
                                      t.certs.ca_file()));
  ASSERT_TRUE(RunsChecksAndStops(service, t.due, t.due + 45s + WrapperAllowance(15)));

  const std::vector<std::string> records = service.Records();
  EXPECT_EQ(receiver.RequestCount(), 15u);
  EXPECT_EQ(discord.Refused(), 15);
  EXPECT_EQ(StartingWith(records, "[DISCORD] Rate limited (status 429), retrying in 200ms").size(), 12u)
      << Listing(records);
  const std::string refusal = R"({"message": "You are being rate limited.", "retry_after": 0.200, "global": false})";
  EXPECT_EQ(StartingWith(records, "[ERROR] Discord webhook failed: discord API error: status 429: " + refusal).size(),
            3u)
      << Listing(records);
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(StartingWith(records, "[ERROR] Failed Discord alert for bind_agent_id=" + std::to_string(id) +
                                        ": discord API error: status 429: " + refusal)
                  .size(),
              1u)
        << Listing(records);
  }
  EXPECT_EQ(StartingWith(records, "[CHECK] Discord alerts: "),
            std::vector<std::string>{"[CHECK] Discord alerts: 0/3 sent successfully"});
}

// Two reset times in the same minute (10 records at second 0, 10 at second
// 30): two runs at once with the same window, each alerting all 20 records,
// through one webhook whose bucket they share.
void TwoRunsShareOneWebhook(const Timeline& t) {
  SCOPED_TRACE("two runs share one webhook");
  const WallTime reset = t.due - minutes(4);
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(InsertStuck(db, 10, reset));
  ASSERT_TRUE(InsertStuck(db, 10, reset + 30s, 11));
  DiscordWebhook discord(5, 1s);
  TlsReceiver receiver(t.certs);
  receiver.SetHandler(discord.Handler());
  ServiceProcess service(ServiceSetup(ServiceConfig(db.Settings(), receiver.Url("/api/webhooks/2003/shared"), ""),
                                      t.certs.ca_file()));
  ASSERT_TRUE(RunsChecksAndStops(service, t.due, t.due + 30s + discord.Floor(40) * 12 / 10 + WrapperAllowance(40), 2));

  const std::vector<std::string> records = service.Records();
  EXPECT_EQ(StartingWith(records, "[CHECK] Discord alerts: "),
            (std::vector<std::string>{"[CHECK] Discord alerts: 20/20 sent successfully",
                                      "[CHECK] Discord alerts: 20/20 sent successfully"}))
      << Listing(records);
  std::map<std::string, int> per_account;
  for (const std::string& account : AccountsPosted(discord)) ++per_account[account];
  ASSERT_EQ(per_account.size(), 20u);
  for (const auto& [account, posts] : per_account) EXPECT_EQ(posts, 2) << account << ": once per run";
}

TEST(EndToEndRateLimitsTest, ScenariosSideBySide) {
  TestCertificates certs;
  const Timeline t{certs, testing::SharedCheckMinute()};
  testing::RunSideBySide({
      {"50 stuck records, 5 posts per 2 s", [&] { PacedCheck(t, "50 stuck records, 5 posts per 2 s", 50, 5, 2s, false); }},
      {"a mass failure: 200 stuck records, 20 posts per 0.5 s",
       [&] { PacedCheck(t, "a mass failure: 200 stuck records, 20 posts per 0.5 s", 200, 20, 500ms, false); }},
      {"a mass failure packed: 200 stuck records, 5 posts per 2 s",
       [&] { PacedCheck(t, "a mass failure packed: 200 stuck records, 5 posts per 2 s", 200, 5, 2s, true); }},
      {"every post refused", [&] { EveryPostRefused(t); }},
      {"two runs share one webhook", [&] { TwoRunsShareOneWebhook(t); }},
  });
}

}  // namespace
}  // namespace bam
