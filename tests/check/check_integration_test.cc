// Check runs against the private MariaDB server and the local TLS webhook
// receiver: the real pool, the stuck-agent query, the alert and the webhook
// client, driven by a hand-set clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cron_scheduler.h"
#include "check/run.h"
#include "check/run_posts.h"
#include "check/stuck_agents.h"
#include "database/errors.h"
#include "database/pool.h"
#include "discord/alert.h"
#include "discord/check_failure_notice.h"
#include "discord/discord.h"
#include "discord/webhook_client.h"
#include "support/e2e_expected.h"
#include "support/e2e_records.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ManualClock;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestCertificates;
using testing::TestDatabase;
using testing::TlsReceiver;
using testing::UtcAt;

constexpr char kHookPath[] = "/api/webhooks/1029384756/hook-token";

const std::vector<std::string> kFirstCheckHeader = {
    "[CHECK] ========== First Check (4 min after reset) ==========",
    "[CHECK] Current time: 2025-01-31 10:04:00",
    "[CHECK] Looking for daily_reset_at between: 10:00:00 - 10:01:00",
};

class CheckIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tdb.ok());
    settings.WebhookURL = receiver.Url(kHookPath);
    settings.NotifyCheckFailures = false;
    env.CaFile = certs.ca_file();
    ASSERT_TRUE(tdb.Exec("INSERT INTO services (id, name) VALUES (1, 'Payments'), (2, 'Caf\xC3\xA9 <Ops> & Co');"
                         "INSERT INTO acc_id (id, snid) VALUES (1, 'SN-001'), (2, NULL);"
                         "INSERT INTO agents (id, name) VALUES (1, 'Rina'), (2, NULL)"));
  }
  // One bind-agent record; `agent` and `deleted` are SQL literals.
  void Record(int id, int status, const std::string& reset_at, int service = 1, int account = 1,
              const std::string& agent = "1", int daily_reset = 1, int aktif = 1, const std::string& deleted = "NULL") {
    ASSERT_TRUE(tdb.Exec(
        "INSERT INTO bind_agen_acc_serv (id, service_id, accid_id, agent_id, status, daily_reset, aktif,"
        " daily_reset_at, deleted_at) VALUES (" +
        std::to_string(id) + ", " + std::to_string(service) + ", " + std::to_string(account) + ", " + agent + ", " +
        std::to_string(status) + ", " + std::to_string(daily_reset) + ", " + std::to_string(aktif) + ", '" + reset_at +
        "', " + deleted + ")"));
  }

  // One check run through the real pool, the run's production posts and
  // the real client, due at `due` (the clock's time when none). A failed
  // query sends the check-failure notice where settings.NotifyCheckFailures
  // says so.
  void Run(int offset, std::string_view checkType, std::optional<WallTime> due = std::nullopt) {
    Pool pool(login, clock, *zone);
    const WebhookClient client(settings, fallback, DefaultUsername, env, clock, log.logger());
    const PostingContext posting{clock, *zone, log.logger(), client, "monitor-host", login};
    RunPosts posts(posting);
    PoolStuckAgents source(pool);
    RunStuckAgentCheck({clock, log.logger(), source, posts}, offset, checkType, due.value_or(clock.Now()));
  }

  // The ids of the "Sending alert" records, in the order they were written.
  std::vector<int64_t> AlertedIds() const {
    std::vector<int64_t> ids;
    const std::string prefix = "[DISCORD] Sending alert for bind_agent_id=";
    for (const std::string& m : log.Messages())
      if (m.starts_with(prefix)) ids.push_back(std::stoll(m.substr(prefix.size())));
    return ids;
  }

  // The embed of each request the receiver got, in order.
  std::vector<nlohmann::json> Embeds() const {
    std::vector<nlohmann::json> embeds;
    for (const ReceivedRequest& r : receiver.Requests()) {
      const nlohmann::json body = nlohmann::json::parse(r.body);
      EXPECT_EQ(body["username"], "Zelvora Agents Monitor");
      EXPECT_EQ(body["embeds"].size(), 1u);
      embeds.push_back(body["embeds"][0]);
    }
    return embeds;
  }

  TestDatabase tdb;
  DatabaseSettings login = tdb.Settings();  // what the check's pool logs in with
  TestCertificates certs;
  TlsReceiver receiver{certs};
  ManualClock clock{UtcAt(2025, 1, 31, 10, 4, 0)};
  // The zone the stored date-times are read in: UTC unless a test says otherwise.
  const Zone* zone = &testing::UtcZone();
  LogCapture log{clock};
  DiscordSettings settings;
  std::string fallback;
  HttpEnvironment env;
};

std::string Description(const std::string& service, const std::string& account, const std::string& agent, int status,
                        const std::string& reset_at, const std::string& check_time, const std::string& checkType,
                        int minutes) {
  return "**Service:** " + service + "\n**Account:** " + account + "\n**Agent:** " + agent + "\n**Status:** Status " +
         std::to_string(status) + " (Expected: 0)\n**Daily Reset Time:** " + reset_at + "\n**Check Time:** " +
         check_time + " (" + checkType + ")\n**Minutes After Reset:** " + std::to_string(minutes) +
         " minutes\n**Issue:** Status did not reset to 0 as expected after daily reset";
}

TEST_F(CheckIntegrationTest, FindsExactlyTheStuckRecordsOfTheWindowAndAlertsEach) {
  Record(1, 4, "2025-01-31 10:00:00");                   // at the window start: found
  Record(2, 8, "2025-01-31 10:00:59", 2, 2);             // found, with the other service and a NULL snid
  Record(3, 4, "2025-01-31 10:01:00");                   // at the window end: not found
  Record(4, 0, "2025-01-31 10:00:30");                   // reset done
  Record(5, 4, "2025-01-31 10:00:10", 1, 1, "NULL");     // no agent: found, empty agent name
  Record(6, 8, "2025-01-31 10:00:20", 1, 1, "999");      // agent row missing: found, empty agent name
  Record(7, 4, "2025-01-31 10:00:30", 77);               // service row missing: never found
  Record(8, 4, "2025-01-31 10:00:30", 1, 77);            // account row missing: never found
  Record(9, 4, "2025-01-31 10:00:30", 1, 1, "1", 1, 0);  // inactive
  Record(10, 4, "2025-01-31 10:00:30", 1, 1, "1", 0);    // no daily reset
  Record(11, 4, "2025-01-31 10:00:30", 1, 1, "1", 1, 1, "'2025-01-20 00:00:00'");  // deleted
  Record(12, 4, "2025-01-31 09:59:59");                  // just before the window
  Record(13, 4, "2025-01-30 10:00:30");                  // same time of day, another date
  Record(14, 5, "2025-01-31 10:00:30");                  // a status that is never reported
  Record(15, 2, "2025-01-31 10:00:30", 1, 1, "2");       // status 2, agent with a NULL name
  Record(16, 8, "2025-01-31 10:00:40", 1, 1, "2");       // agent with a NULL name: found

  Run(4, "First Check");

  std::vector<int64_t> ids = AlertedIds();
  std::vector<int64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_THAT(sorted, ElementsAre(1, 2, 5, 6, 16));

  std::vector<std::string> expected = kFirstCheckHeader;
  expected.push_back("[CHECK] \xE2\x9A\xA0\xEF\xB8\x8F Found 5 bind agents stuck in status 4 or 8");
  expected.push_back("[CHECK] These agents did NOT reset to 0 after 4 minutes");
  const std::map<int64_t, std::string> sending = {
      {1, "(Payments, status=4, reset_time=10:00)"}, {2, "(Caf\xC3\xA9 <Ops> & Co, status=8, reset_time=10:00)"},
      {5, "(Payments, status=4, reset_time=10:00)"}, {6, "(Payments, status=8, reset_time=10:00)"},
      {16, "(Payments, status=8, reset_time=10:00)"}};
  for (int64_t id : ids) {
    expected.push_back("[DISCORD] Sending alert for bind_agent_id=" + std::to_string(id) + " " + sending.at(id));
    expected.push_back("[DISCORD] Webhook sent successfully (status 204)");
    expected.push_back("[DISCORD] \xE2\x9C\x93 Alert sent successfully for bind_agent_id=" + std::to_string(id));
  }
  expected.push_back("[CHECK] Discord alerts: 5/5 sent successfully");
  expected.push_back("[CHECK] Duration: 0s");
  EXPECT_THAT(log.Messages(), ElementsAreArray(expected));

  const std::map<int64_t, std::string> descriptions = {
      {1, Description("Payments", "SN-001", "Rina", 4, "2025-01-31 10:00:00", "2025-01-31 10:04:00", "First Check", 4)},
      {2, Description("Caf\xC3\xA9 <Ops> & Co", "", "Rina", 8, "2025-01-31 10:00:59", "2025-01-31 10:04:00",
                      "First Check", 4)},
      {5, Description("Payments", "SN-001", "", 4, "2025-01-31 10:00:10", "2025-01-31 10:04:00", "First Check", 4)},
      {6, Description("Payments", "SN-001", "", 8, "2025-01-31 10:00:20", "2025-01-31 10:04:00", "First Check", 4)},
      {16, Description("Payments", "SN-001", "", 8, "2025-01-31 10:00:40", "2025-01-31 10:04:00", "First Check", 4)}};
  const std::vector<nlohmann::json> embeds = Embeds();
  ASSERT_EQ(embeds.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(embeds[i]["title"], "SYSTEM ALERT: Reset Failure Detected (First Check)");
    EXPECT_EQ(embeds[i]["description"], descriptions.at(ids[i]));
    EXPECT_EQ(embeds[i]["color"], 15158332);
    EXPECT_EQ(embeds[i]["timestamp"], "2025-01-31T10:04:00Z");
  }
  // The alerts of one run go one after another over one TLS connection.
  EXPECT_EQ(receiver.Handshakes(), 1);
}

TEST_F(CheckIntegrationTest, SecondAlertFailingIsLoggedAndTheOthersAreSent) {
  clock.Set(UtcAt(2025, 1, 31, 10, 8, 0));
  Record(1, 4, "2025-01-31 10:00:05");
  Record(2, 8, "2025-01-31 10:00:15");
  Record(3, 4, "2025-01-31 10:00:25");
  int seen = 0;
  receiver.SetHandler([&](const ReceivedRequest&) {
    return ++seen == 2 ? Reply::Status(400, "{\"message\": \"Invalid Form Body\"}") : Reply::Status(204);
  });

  Run(8, "Second Check");

  const std::vector<int64_t> ids = AlertedIds();
  ASSERT_EQ(ids.size(), 3u);
  const std::string failure = "discord API error: status 400: {\"message\": \"Invalid Form Body\"}";
  const std::vector<std::string> m = log.Messages();
  EXPECT_THAT(m, ElementsAre("[CHECK] ========== Second Check (8 min after reset) ==========",
                             "[CHECK] Current time: 2025-01-31 10:08:00",
                             "[CHECK] Looking for daily_reset_at between: 10:00:00 - 10:01:00",
                             "[CHECK] \xE2\x9A\xA0\xEF\xB8\x8F Found 3 bind agents stuck in status 4 or 8",
                             "[CHECK] These agents did NOT reset to 0 after 8 minutes",
                             HasSubstr("Sending alert for bind_agent_id=" + std::to_string(ids[0])),
                             "[DISCORD] Webhook sent successfully (status 204)",
                             "[DISCORD] \xE2\x9C\x93 Alert sent successfully for bind_agent_id=" + std::to_string(ids[0]),
                             HasSubstr("Sending alert for bind_agent_id=" + std::to_string(ids[1])),
                             "[ERROR] Discord webhook failed: " + failure,
                             "[ERROR] Failed Discord alert for bind_agent_id=" + std::to_string(ids[1]) + ": " + failure,
                             HasSubstr("Sending alert for bind_agent_id=" + std::to_string(ids[2])),
                             "[DISCORD] Webhook sent successfully (status 204)",
                             "[DISCORD] \xE2\x9C\x93 Alert sent successfully for bind_agent_id=" + std::to_string(ids[2]),
                             "[CHECK] Discord alerts: 2/3 sent successfully", "[CHECK] Duration: 0s"));
  const std::vector<nlohmann::json> embeds = Embeds();
  ASSERT_EQ(embeds.size(), 3u);
  for (const nlohmann::json& e : embeds) {
    EXPECT_EQ(e["title"], "SYSTEM ALERT: Reset Failure Detected (Second Check)");
    EXPECT_THAT(e["description"].get<std::string>(),
                HasSubstr("\n**Check Time:** 2025-01-31 10:08:00 (Second Check)\n**Minutes After Reset:** 8 minutes\n"));
  }
}

TEST_F(CheckIntegrationTest, NoRowsGiveTheAllClearAndNoPost) {
  Record(1, 4, "2025-01-31 10:01:00");
  Record(2, 0, "2025-01-31 10:00:00");
  Run(4, "First Check");
  std::vector<std::string> expected = kFirstCheckHeader;
  expected.push_back("[CHECK] \xE2\x9C\x93 All clear! No stuck agents for reset_at=10:00");
  expected.push_back("[CHECK] Duration: 0s");
  EXPECT_THAT(log.Messages(), ElementsAreArray(expected));
  EXPECT_EQ(receiver.RequestCount(), 0u);
}

TEST_F(CheckIntegrationTest, FailedQueryLogsTheServersErrorAndNothingElse) {
  Record(1, 4, "2025-01-31 10:00:00");
  ASSERT_TRUE(tdb.Exec("DROP TABLE agents"));
  Run(4, "First Check");
  std::vector<std::string> expected = kFirstCheckHeader;
  expected.push_back("[ERROR] Query failed: Error 1146 (42S02): Table '" + tdb.name() + ".agents' doesn't exist");
  EXPECT_THAT(log.Messages(), ElementsAreArray(expected));
  EXPECT_EQ(receiver.RequestCount(), 0u);
}

// A failed query tells the channel once, through the same client, with the
// server's own error; the login and its password never reach the channel.
TEST_F(CheckIntegrationTest, FailedQuerySendsOneNoticeWithoutTheLogin) {
  struct Case {
    std::string name;
    bool drop_table;
    bool wrong_password;
    std::string error;  // how the notice's error line begins
  };
  const std::vector<Case> cases = {
      {"a login the server refuses", false, true, "Error 1045 (28000): Access denied for user '***'@'"},
      {"a dropped table", true, false, "Error 1146 (42S02): Table '" + tdb.name() + ".agents' doesn't exist\n"},
  };
  settings.NotifyCheckFailures = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsReceiver case_receiver(certs);
    settings.WebhookURL = case_receiver.Url(kHookPath);
    login = tdb.Settings();
    if (c.wrong_password) login.Password = "not-the-Pa55word";
    if (c.drop_table) {
      ASSERT_TRUE(tdb.Exec("DROP TABLE agents"));
    }
    const size_t before = log.Messages().size();
    Run(4, "First Check");

    const std::vector<std::string> all = log.Messages();
    const std::vector<std::string> messages(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(messages.size(), 6u) << testing::Listing(messages);
    EXPECT_THAT(messages[3], HasSubstr("[ERROR] Query failed: Error "));
    EXPECT_EQ(messages[4], "[DISCORD] Sending check-failure notice (First Check)");
    EXPECT_EQ(messages[5], "[DISCORD] Webhook sent successfully (status 204)");
    const std::vector<ReceivedRequest> requests = case_receiver.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json embed = nlohmann::json::parse(requests[0].body)["embeds"][0];
    EXPECT_EQ(embed["title"], testing::CheckFailedTitle("First Check"));
    EXPECT_EQ(embed["color"], 15105570);
    const std::string description = embed["description"];
    EXPECT_THAT(description, ::testing::StartsWith("**Window:** 2025-01-31 10:00:00 - 10:01:00 UTC\n**Error:** " +
                                                   c.error));
    EXPECT_THAT(description, ::testing::EndsWith(
                                 "\n**Check Time:** 2025-01-31 10:04:00 UTC (First Check)\n**Host:** monitor-host\n"
                                 "**Issue:** The check could not read the database, so stuck records of this window "
                                 "were not looked for"));
    // The login as the server's messages quote it (the scratch database's own
    // name begins with the same letters).
    for (const std::string& secret : {"'" + login.User + "'", login.Password, std::string(kHookPath)}) {
      EXPECT_EQ(requests[0].body.find(secret), std::string::npos) << secret;
    }
  }
}

// The scheduler's run starts two minutes late (the wall clock stepped past
// the due instant while the scheduler slept): the run still queries the
// minute it was due for and alerts that minute's records.
TEST_F(CheckIntegrationTest, ARunThatStartsLateQueriesTheMinuteItWasDueFor) {
  clock.Set(UtcAt(2025, 1, 31, 10, 3, 0));
  Record(1, 4, "2025-01-31 10:00:10");  // the due minute's records
  Record(2, 8, "2025-01-31 10:00:50");
  Record(3, 4, "2025-01-31 10:02:10");  // the minute the clock would give
  CronScheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddJob("4 10 * * *", [&](WallTime due) { Run(4, "First Check", due); }).ok());
  scheduler.Start();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Set(UtcAt(2025, 1, 31, 10, 6, 0));
  ASSERT_TRUE(receiver.WaitForRequests(2, std::chrono::seconds(10)));
  scheduler.Stop();

  std::vector<int64_t> sorted = AlertedIds();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_THAT(sorted, ElementsAre(1, 2));
  const std::vector<std::string> m = log.Messages();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[1], "[CHECK] Current time: 2025-01-31 10:06:00");
  EXPECT_EQ(m[2], "[CHECK] Looking for daily_reset_at between: 10:00:00 - 10:01:00");
  EXPECT_EQ(m.back(), "[CHECK] Duration: 0s");
}

TEST_F(CheckIntegrationTest, WindowCrossesMidnightIntoThePreviousDate) {
  clock.Set(UtcAt(2025, 2, 1, 0, 2, 0));
  Record(1, 4, "2025-01-31 23:58:10");  // found
  Record(2, 4, "2025-02-01 23:58:10");  // the same time of day on the run's own date
  Record(3, 4, "2025-01-31 23:59:00");  // the window end
  Run(4, "First Check");
  EXPECT_THAT(AlertedIds(), ElementsAre(1));
  const std::vector<std::string> m = log.Messages();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[1], "[CHECK] Current time: 2025-02-01 00:02:00");
  EXPECT_EQ(m[2], "[CHECK] Looking for daily_reset_at between: 23:58:00 - 23:59:00");
  const std::vector<nlohmann::json> embeds = Embeds();
  ASSERT_EQ(embeds.size(), 1u);
  EXPECT_THAT(embeds[0]["description"].get<std::string>(), HasSubstr("**Daily Reset Time:** 2025-01-31 23:58:10\n"));
}

TEST_F(CheckIntegrationTest, LocalZoneAheadOfUtcShiftsTheWindowSentToTheServer) {
  // The stored values are local wall-clock times seven hours ahead of UTC:
  // the UTC window 10:00-10:01 is 17:00-17:01 there.
  zone = &testing::JakartaZone();
  Record(1, 4, "2025-01-31 17:00:30");  // found
  Record(2, 4, "2025-01-31 10:00:30");  // the UTC digits: not found
  Run(4, "First Check");
  EXPECT_THAT(AlertedIds(), ElementsAre(1));
  const std::vector<std::string> m = log.Messages();
  ASSERT_GE(m.size(), 6u);
  EXPECT_EQ(m[2], "[CHECK] Looking for daily_reset_at between: 10:00:00 - 10:01:00");
  EXPECT_EQ(m[5], "[DISCORD] Sending alert for bind_agent_id=1 (Payments, status=4, reset_time=17:00)");
  const std::vector<nlohmann::json> embeds = Embeds();
  ASSERT_EQ(embeds.size(), 1u);
  // The reset time as stored, the check time in UTC.
  EXPECT_THAT(embeds[0]["description"].get<std::string>(),
              HasSubstr("**Daily Reset Time:** 2025-01-31 17:00:30\n**Check Time:** 2025-01-31 10:04:00 (First Check)\n"));
}

}  // namespace
}  // namespace bam
