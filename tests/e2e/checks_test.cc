// The service binary in real time against the private MariaDB server and
// local TLS webhook receivers: records whose reset lies 4 (or 8) minutes
// before the next minute boundary, so that a check fires within a minute.
// The scenarios run side by side, each with a database, a login, a receiver
// and a service of its own, and all wait for the same check minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "support/e2e_expected.h"
#include "support/e2e_fixtures.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/e2e_steps.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using testing::kDefaultUsername;

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::minutes;
using testing::AgentRow;
using testing::CheckDone;
using testing::ChecksDone;
using testing::Expected;
using testing::ExpectedAlert;
using testing::ExpectedBody;
using testing::ExpectedPost;
using testing::ExpectedRun;
using testing::HourMinute;
using testing::Listing;
using testing::Quote;
using testing::RecordsAreRunsInTurn;
using testing::Reply;
using testing::RunningBefore;
using testing::RunsChecksAndStops;
using testing::ServiceConfig;
using testing::ServiceProcess;
using testing::ServiceSetup;
using testing::SqlDateTime;
using testing::StopOnSigterm;
using testing::StopsWithStatus0;
using testing::TestCertificates;
using testing::TestDatabase;
using testing::Timeline;
using testing::TlsReceiver;
using testing::Until;

// Neither the webhook's token nor the database password shows in the log.
void ExpectNoSecretsLogged(ServiceProcess& service, const std::string& token, const std::string& password) {
  const std::string text = service.process().Stderr();
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_EQ(text.find(password), std::string::npos) << text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The two alerts of the road of one event, byte for byte as Discord gets
// them; @RESET@, @CHECK@ and @STAMP@ stand for the times.
constexpr char kRoadBody101[] =
    R"j({"username":"E2E Bind Monitor","embeds":[{"title":"SYSTEM ALERT: Reset Failure Detected (First Check)",)j"
    R"j("description":"**Service:** Pulsa \u0026 Data\n**Account:** SN-0001\n**Agent:** Agen Rina\n)j"
    R"j(**Status:** Status 4 (Expected: 0)\n**Daily Reset Time:** @RESET@\n**Check Time:** @CHECK@ (First Check)\n)j"
    R"j(**Minutes After Reset:** 4 minutes\n**Issue:** Status did not reset to 0 as expected after daily reset",)j"
    R"j("color":15158332,"timestamp":"@STAMP@"}]})j";
constexpr char kRoadBody102[] =
    R"j({"username":"E2E Bind Monitor","embeds":[{"title":"SYSTEM ALERT: Reset Failure Detected (First Check)",)j"
    R"j("description":"**Service:** Games Ünlimited\n**Account:** SN-0002\n**Agent:** \n)j"
    R"j(**Status:** Status 8 (Expected: 0)\n**Daily Reset Time:** @RESET@\n**Check Time:** @CHECK@ (First Check)\n)j"
    R"j(**Minutes After Reset:** 4 minutes\n**Issue:** Status did not reset to 0 as expected after daily reset",)j"
    R"j("color":15158332,"timestamp":"@STAMP@"}]})j";

// From start-up to the duration record of the first check, and the stop:
// two stuck records of the reset minute are alerted; records that are reset,
// of another day, deleted, inactive, out of the daily reset, or without a
// service or account row are not.
void RoadOfOneEvent(const Timeline& t) {
  SCOPED_TRACE("road of one event");
  const WallTime reset = t.due - minutes(4);
  const std::string at = Quote(SqlDateTime(reset));
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {
                                                    AgentRow{101, 1, 1, "1", 4, at},
                                                    AgentRow{102, 2, 2, "NULL", 8, at},
                                                    AgentRow{103, 1, 3, "2", 0, at},
                                                    AgentRow{104, 1, 1, "1", 4, Quote(SqlDateTime(reset - hours(24)))},
                                                    AgentRow{105, 3, 1, "1", 4, at, 1, 1, at},
                                                    AgentRow{106, 3, 2, "2", 8, at, 1, 0},
                                                    AgentRow{107, 3, 3, "2", 4, at, 0},
                                                    AgentRow{108, 9, 1, "1", 4, at},
                                                    AgentRow{109, 3, 9, "1", 8, at},
                                                }));
  TlsReceiver receiver(t.certs);
  const std::string path = "/api/webhooks/1001/road-token";
  ServiceProcess service(
      ServiceSetup(ServiceConfig(db.Settings(), receiver.Url(path), "E2E Bind Monitor"), t.certs.ca_file()));
  ASSERT_TRUE(RunsChecksAndStops(service, t.due, CheckDone(t.due)));
  ExpectNoSecretsLogged(service, "road-token", db.Settings().Password);

  const ExpectedRun run{"First Check", 4, t.due,
                        {ExpectedAlert{101, "Pulsa & Data", 4, HourMinute(reset)},
                         ExpectedAlert{102, "Games Ünlimited", 8, HourMinute(reset)}}};
  EXPECT_TRUE(RecordsAreRunsInTurn(service.Records(), {reset}, {run}));

  const std::vector<testing::ReceivedRequest> requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> alerted;  // which of the two alerts each body is
  for (const testing::ReceivedRequest& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, path);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.Header("Transfer-Encoding"));
    const std::optional<WallTime> stamp = testing::BodyTimestamp(r.body);
    ASSERT_TRUE(stamp) << r.body;
    EXPECT_GE(*stamp, t.due);
    EXPECT_LE(*stamp, t.due + 30s);
    for (const auto& [id, body] : {std::pair{"101", kRoadBody101}, std::pair{"102", kRoadBody102}}) {
      std::string filled = Replace(body, "@RESET@", SqlDateTime(reset));
      filled = Replace(filled, "@CHECK@", SqlDateTime(*stamp));
      filled = Replace(filled, "@STAMP@", testing::UtcText(*stamp, "%Y-%m-%dT%H:%M:%SZ"));
      if (r.body == filled) alerted.push_back(id);
    }
  }
  std::sort(alerted.begin(), alerted.end());
  EXPECT_EQ(alerted, (std::vector<std::string>{"101", "102"})) << requests[0].body << "\n" << requests[1].body;
}

// The second check of one reset (8 minutes after it) runs in the same minute
// as the first check of a later reset: two runs at once, with their own
// windows, whose records interleave whole. Neither a webhook URL nor a
// username is configured: the posts go to the deployment's fallback URL
// (DEFAULT_WEBHOOK_URL) under the default sender name.
void SecondCheckBesideAFirstCheck(const Timeline& t) {
  SCOPED_TRACE("second check beside a first check");
  const WallTime early = t.due - minutes(8);
  const WallTime late = t.due - minutes(4);
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {
                                                    AgentRow{201, 3, 1, "2", 8, Quote(SqlDateTime(early))},
                                                    AgentRow{202, 1, 2, "1", 4, Quote(SqlDateTime(late))},
                                                    AgentRow{203, 2, 3, "NULL", 4, Quote(SqlDateTime(late))},
                                                }));
  TlsReceiver receiver(t.certs);
  const std::string path = "/api/webhooks/1002/second-token";
  ServiceSetup setup(ServiceConfig(db.Settings(), "", ""), t.certs.ca_file());
  setup.env = {"DEFAULT_WEBHOOK_URL=" + receiver.Url(path)};
  ServiceProcess service(setup);
  ASSERT_TRUE(RunsChecksAndStops(service, t.due, CheckDone(t.due), 2));
  ExpectNoSecretsLogged(service, "second-token", db.Settings().Password);

  const std::vector<std::string> records = service.Records();
  const Expected startup = testing::StartupRecords({early, late});
  const ExpectedRun second{"Second Check", 8, t.due, {ExpectedAlert{201, "Token PLN", 8, HourMinute(early)}}};
  const ExpectedRun first{"First Check",
                          4,
                          t.due,
                          {ExpectedAlert{202, "Pulsa & Data", 4, HourMinute(late)},
                           ExpectedAlert{203, "Games Ünlimited", 4, HourMinute(late)}}};
  ASSERT_GT(records.size(), startup.size() + 2);
  EXPECT_TRUE(testing::RecordsAre(testing::Slice(records, 0, startup.size()), startup));
  EXPECT_TRUE(testing::RecordsInterleave(testing::Slice(records, startup.size(), records.size() - 2),
                                         {testing::RunRecords(second), testing::RunRecords(first)}));
  EXPECT_TRUE(testing::RecordsAre(testing::Slice(records, records.size() - 2, records.size()), testing::StopRecords()));

  EXPECT_TRUE(testing::PostedAlerts(
      receiver.Requests(), path,
      {
          ExpectedPost{ExpectedBody{kDefaultUsername, "Second Check", 8, "Token PLN", "SN-0001", "Agen Budi", 8,
                                    SqlDateTime(early)},
                       t.due},
          ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Pulsa & Data", "SN-0002", "Agen Rina", 4,
                                    SqlDateTime(late)},
                       t.due},
          ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Games Ünlimited", "SN-0003", "", 4,
                                    SqlDateTime(late)},
                       t.due},
      }));
}

// The server kills the service's idle connection between start-up and the
// check; the check runs on a new connection and succeeds.
void IdleConnectionKilledBeforeTheCheck(const Timeline& t) {
  SCOPED_TRACE("idle connection killed before the check");
  const WallTime reset = t.due - minutes(4);
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {AgentRow{301, 1, 1, "1", 4, Quote(SqlDateTime(reset))}}));
  testing::ScratchLogin login(db);
  ASSERT_TRUE(login.ok());
  TlsReceiver receiver(t.certs);
  const std::string path = "/api/webhooks/1003/kill-token";
  ServiceProcess service(ServiceSetup(ServiceConfig(login.Settings(), receiver.Url(path), ""), t.certs.ca_file()));
  ASSERT_TRUE(RunningBefore(service, t.due));

  // Start-up leaves the one connection of the version query, the ping and
  // the reset-time query idle in the pool.
  EXPECT_EQ(db.ConnectionIds(login.account().User).size(), 1u);
  EXPECT_EQ(db.KillConnectionsOf(login.account().User), 1);
  ASSERT_LT(std::chrono::system_clock::now(), t.due) << "the kill came too late to precede the check";

  ASSERT_TRUE(ChecksDone(service, CheckDone(t.due)));
  EXPECT_LE(db.ConnectionIds(login.account().User).size(), 2u);
  ASSERT_TRUE(StopOnSigterm(service));
  ExpectNoSecretsLogged(service, "kill-token", login.account().Password);
  const ExpectedRun run{"First Check", 4, t.due, {ExpectedAlert{301, "Pulsa & Data", 4, HourMinute(reset)}}};
  EXPECT_TRUE(RecordsAreRunsInTurn(service.Records(), {reset}, {run}));
  EXPECT_TRUE(testing::PostedAlerts(receiver.Requests(), path,
                                    {ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Pulsa & Data",
                                                               "SN-0001", "Agen Rina", 4, SqlDateTime(reset)},
                                                  t.due}}));
}

// Local zone UTC+7 (Asia/Jakarta, no daylight saving), the record's
// daily_reset_at a DATETIME holding the local wall-clock time of its reset.
// The check 4 minutes after that reset must find and alert it: the window
// is printed in UTC and sent to the server in local time, the alert shows
// the reset as stored and the check time in UTC, log stamps are local.
void LocalZoneSevenHoursAheadOfUtc(const Timeline& t) {
  SCOPED_TRACE("local zone UTC+7");
  const std::chrono::seconds ahead = hours(7);
  const WallTime reset = t.due - minutes(4);
  const std::string stored = SqlDateTime(reset, ahead);
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {AgentRow{401, 1, 1, "1", 4, Quote(stored)}}));
  TlsReceiver receiver(t.certs);
  const std::string path = "/api/webhooks/1004/jakarta-token";
  ServiceSetup setup(ServiceConfig(db.Settings(), receiver.Url(path), ""), t.certs.ca_file());
  setup.time_zone = "Asia/Jakarta";
  ServiceProcess service(setup);
  ASSERT_TRUE(RunningBefore(service, t.due));
  ASSERT_TRUE(ChecksDone(service, CheckDone(t.due)))
      << "no check ran 4 minutes after the reset stored as " << stored << " (UTC+7), at " << SqlDateTime(t.due)
      << " UTC";
  ASSERT_TRUE(StopOnSigterm(service));

  const ExpectedRun run{"First Check", 4, t.due, {ExpectedAlert{401, "Pulsa & Data", 4, HourMinute(reset, ahead)}}};
  EXPECT_TRUE(RecordsAreRunsInTurn(service.Records(), {reset}, {run}));
  EXPECT_TRUE(testing::PostedAlerts(
      receiver.Requests(), path,
      {ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Pulsa & Data", "SN-0001", "Agen Rina", 4, stored},
                    t.due}}));

  // The record's stamp is the local time of the check's UTC clock reading.
  const std::string text = service.process().Stderr();
  const std::string marker = "[CHECK] Current time: ";
  const size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos);
  const size_t line = text.rfind('\n', at) + 1;  // npos + 1 == 0 for the first line
  const std::optional<WallTime> stamp = testing::ParseUtc(text.substr(line, 19), "%Y/%m/%d %H:%M:%S");
  const std::optional<WallTime> now = testing::ParseUtc(text.substr(at + marker.size(), 19), "%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(stamp && now) << text.substr(line, 80);
  EXPECT_GE(*stamp - ahead, *now);
  EXPECT_LE(*stamp - ahead, *now + 2s);
}

// A query failure during a check: the table is renamed away before the
// first check and restored after it failed; the service keeps running and
// the next check, a minute later, finds and alerts its record.
void QueryFailureThenTheNextCheckWorks(const Timeline& t) {
  SCOPED_TRACE("query failure, then the next check");
  const WallTime first = t.due - minutes(4);
  const WallTime next = first + minutes(1);
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {
                                                    AgentRow{501, 1, 1, "1", 4, Quote(SqlDateTime(first))},
                                                    AgentRow{502, 2, 2, "2", 8, Quote(SqlDateTime(next))},
                                                }));
  TlsReceiver receiver(t.certs);
  const std::string path = "/api/webhooks/1005/failure-token";
  ServiceProcess service(ServiceSetup(ServiceConfig(db.Settings(), receiver.Url(path), ""), t.certs.ca_file()));
  ASSERT_TRUE(RunningBefore(service, t.due));

  ASSERT_TRUE(db.Exec("RENAME TABLE bind_agen_acc_serv TO bind_agen_acc_serv_away"));
  ASSERT_TRUE(service.process().WaitForOutput("[ERROR] Query failed: ", Until(CheckDone(t.due))))
      << Listing(service.Records());
  ASSERT_TRUE(db.Exec("RENAME TABLE bind_agen_acc_serv_away TO bind_agen_acc_serv"));
  ASSERT_TRUE(ChecksDone(service, CheckDone(t.due + minutes(1))));
  ASSERT_TRUE(StopOnSigterm(service));
  ExpectNoSecretsLogged(service, "failure-token", db.Settings().Password);

  const std::vector<ExpectedRun> runs = {
      ExpectedRun{"First Check", 4, t.due, {},
                  "Error 1146 (42S02): Table '" + db.name() + ".bind_agen_acc_serv' doesn't exist"},
      ExpectedRun{"First Check", 4, t.due + minutes(1), {ExpectedAlert{502, "Games Ünlimited", 8, HourMinute(next)}}},
  };
  EXPECT_TRUE(RecordsAreRunsInTurn(service.Records(), {first, next}, runs));
  // The failed check told the channel first: one notice naming its window
  // and the error, then the next check's alert.
  std::vector<testing::ReceivedRequest> requests = receiver.Requests();
  ASSERT_FALSE(requests.empty());
  const std::string notice = requests.front().body;
  requests.erase(requests.begin());
  EXPECT_NE(notice.find("\"title\":\"" + testing::CheckFailedTitle("First Check") + "\""), std::string::npos)
      << notice;
  EXPECT_NE(notice.find("**Window:** " + SqlDateTime(first) + " - " + testing::UtcText(next, "%H:%M:%S") + " UTC"), std::string::npos)
      << notice;
  EXPECT_NE(notice.find("**Error:** Error 1146 (42S02): Table '" + db.name() + ".bind_agen_acc_serv' doesn't exist"),
            std::string::npos)
      << notice;
  EXPECT_EQ(notice.find("failure-token"), std::string::npos);
  EXPECT_EQ(notice.find(db.Settings().Password), std::string::npos);
  EXPECT_TRUE(testing::PostedAlerts(requests, path,
                                    {ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Games Ünlimited",
                                                               "SN-0002", "Agen Budi", 8, SqlDateTime(next)},
                                                  t.due + minutes(1)}}));
}

// A stop signal while a check posts its alerts to a slow receiver: the stop
// waits for the check, "Service stopped." comes after its last record, and
// the exit status is 0. `signals` are sent after the first alert began;
// `later` once the stop has begun.
void StopWhileAlertsArePosted(const Timeline& t, const char* name, std::vector<int> signals, std::vector<int> later) {
  SCOPED_TRACE(name);
  const WallTime reset = t.due - minutes(4);
  const std::string at = Quote(SqlDateTime(reset));
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {
                                                    AgentRow{601, 1, 1, "1", 4, at},
                                                    AgentRow{602, 2, 2, "2", 4, at},
                                                    AgentRow{603, 3, 3, "1", 8, at},
                                                }));
  TlsReceiver receiver(t.certs);
  // Under a wrapper (valgrind) a process's first post alone takes most of
  // its 10-second limit, so there the first reply comes at once and only
  // the later ones are slow.
  const bool wrapped = testing::ServiceIsWrapped();
  receiver.SetHandler([wrapped, replies = 0](const testing::ReceivedRequest&) mutable {
    return wrapped && replies++ == 0 ? Reply::Status(204) : Reply::Delayed(2s);
  });
  const std::string path = "/api/webhooks/1006/slow-token";
  ServiceProcess service(ServiceSetup(ServiceConfig(db.Settings(), receiver.Url(path), ""), t.certs.ca_file()));
  ASSERT_TRUE(RunningBefore(service, t.due));
  // Under the wrapper the signals follow the quick first alert; two slow
  // ones are still to be posted then.
  const char* const first_step = wrapped ? "[DISCORD] \u2713 Alert sent successfully" : "[DISCORD] Sending alert";
  ASSERT_TRUE(service.process().WaitForOutput(first_step, Until(CheckDone(t.due)))) << Listing(service.Records());
  for (int signo : signals) service.process().Signal(signo);
  ASSERT_TRUE(service.process().WaitForOutput("[SERVICE] Shutting down gracefully...", 10s));
  for (int signo : later) service.process().Signal(signo);
  ASSERT_TRUE(StopsWithStatus0(service));

  const std::vector<std::string> records = service.Records();
  const Expected startup = testing::StartupRecords({reset});
  const ExpectedRun run{"First Check",
                        4,
                        t.due,
                        {ExpectedAlert{601, "Pulsa & Data", 4, HourMinute(reset)},
                         ExpectedAlert{602, "Games Ünlimited", 4, HourMinute(reset)},
                         ExpectedAlert{603, "Token PLN", 8, HourMinute(reset)}}};
  ASSERT_GT(records.size(), startup.size());
  EXPECT_TRUE(testing::RecordsAre(testing::Slice(records, 0, startup.size()), startup));
  EXPECT_TRUE(testing::RecordsInterleave(testing::Slice(records, startup.size(), records.size()),
                                         {testing::RunRecords(run), {testing::StopRecords()}}));
  EXPECT_EQ(records.back(), "[SERVICE] Service stopped.");
  // The stop began while the check was still posting.
  EXPECT_LT(testing::IndexOf(records, "[SERVICE] Shutting down gracefully..."),
            testing::IndexOf(records, "[CHECK] Discord alerts: 3/3 sent successfully"))
      << Listing(records);
  EXPECT_EQ(receiver.RequestCount(), 3u);
}

TEST(EndToEndChecksTest, RealTimeScenariosSideBySide) {
  TestCertificates certs;
  const Timeline t{certs, testing::SharedCheckMinute()};
  testing::RunSideBySide({
      {"road of one event", [&] { RoadOfOneEvent(t); }},
      {"second check beside a first check", [&] { SecondCheckBesideAFirstCheck(t); }},
      {"idle connection killed before the check", [&] { IdleConnectionKilledBeforeTheCheck(t); }},
      {"local zone UTC+7", [&] { LocalZoneSevenHoursAheadOfUtc(t); }},
      {"query failure, then the next check", [&] { QueryFailureThenTheNextCheckWorks(t); }},
      {"SIGTERM while alerts are posted",
       [&] { StopWhileAlertsArePosted(t, "SIGTERM while alerts are posted", {SIGTERM}, {}); }},
      {"SIGINT twice while alerts are posted",
       [&] { StopWhileAlertsArePosted(t, "SIGINT twice while alerts are posted", {SIGINT, SIGINT}, {SIGINT}); }},
  });
}

}  // namespace
}  // namespace bam
