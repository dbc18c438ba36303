// The service binary in real time with its outside watchers: a heartbeat
// monitor (heartbeat.url), played by a TLS receiver that also takes the
// webhook posts on its other paths, and the Prometheus textfile
// (metrics.textfile), read back by the Prometheus client library's own
// parser. The scenarios with a check share the next check minute, each with
// a database, a receiver and a service of its own; those that fail at
// start-up need none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_expected.h"
#include "support/e2e_fixtures.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/e2e_steps.h"
#include "support/log_records.h"
#include "support/prometheus_figures.h"
#include "support/loopback_listener.h"
#include "support/test_database.h"
#include "support/test_env.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"
#include "watch/heartbeat.h"

namespace bam {
namespace {

using testing::kBanner;
using testing::kDefaultUsername;
using namespace std::chrono_literals;
using std::chrono::minutes;
using testing::AgentRow;
using testing::CheckDone;
using testing::ChecksDone;
using testing::ClosedLoopbackPort;
using testing::Exactly;
using testing::Expect;
using testing::Expected;
using testing::ExpectedAlert;
using testing::ExpectedBody;
using testing::ExpectedPost;
using testing::ExpectedRun;
using testing::HourMinute;
using testing::Like;
using testing::Listing;
using testing::Quote;
using testing::ReceivedRequest;
using testing::RecordsAre;
using testing::Reply;
using testing::RunningBefore;
using testing::ServiceConfig;
using testing::ServiceProcess;
using testing::ServiceSetup;
using testing::SqlDateTime;
using testing::StopOnSigterm;
using testing::TestDatabase;
using testing::Timeline;
using testing::TlsReceiver;
using testing::Until;

constexpr char kPingPrefix[] = "/ping/";
constexpr char kPingWarning[] = "[WARN] Heartbeat ping failed: ";
// What Discord answers a post it refuses outright (never tried again).
constexpr char kRefusal[] = R"j({"message": "Invalid Form Body", "code": 50035})j";

// The YAML sections written after the discord section.
std::string HeartbeatSection(const std::string& url) { return "heartbeat:\n  url: \"" + url + "\"\n"; }
std::string MetricsSection(const std::string& path) { return "metrics:\n  textfile: \"" + path + "\"\n"; }

// The receiver answers pings (paths under /ping/) with `ping`, webhook posts
// with `webhook`.
void Route(TlsReceiver& receiver, Reply ping, Reply webhook) {
  receiver.SetHandler([ping, webhook](const ReceivedRequest& r) {
    return r.target.rfind(kPingPrefix, 0) == 0 ? ping : webhook;
  });
}

// A service of `db` that posts to `webhook` on `receiver` and pings the same
// receiver, at kPingPrefix + `token`.
ServiceSetup SetupPingingTheReceiver(const Timeline& t, const TestDatabase& db, const TlsReceiver& receiver,
                                     const std::string& webhook, const std::string& token) {
  return ServiceSetup(ServiceConfig(db.Settings(), receiver.Url(webhook), "") +
                          HeartbeatSection(receiver.Url(kPingPrefix + token)),
                      t.certs.ca_file());
}

// What a heartbeat monitor answers a ping it takes.
Reply PingTaken() { return Reply::Status(200, "OK"); }

std::vector<ReceivedRequest> Pings(const std::vector<ReceivedRequest>& requests, bool pings) {
  std::vector<ReceivedRequest> out;
  for (const ReceivedRequest& r : requests) {
    if ((r.target.rfind(kPingPrefix, 0) == 0) == pings) out.push_back(r);
  }
  return out;
}

// One ping as the monitor got it: a POST of text/plain to `target` with
// `body` and the service's User-Agent.
::testing::AssertionResult IsPing(const ReceivedRequest& r, const std::string& target, const std::string& body) {
  const std::string agent = "bind-agent-monitor/" + testing::RequiredEnv("BAM_VERSION");
  if (r.method == "POST" && r.target == target && r.body == body &&
      r.Header("Content-Type") == "text/plain; charset=utf-8" &&
      r.Header("Content-Length") == std::to_string(r.body.size()) && r.Header("User-Agent") == agent) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << r.method << " " << r.target << " (Content-Type "
                                       << r.Header("Content-Type").value_or("none") << ", User-Agent "
                                       << r.Header("User-Agent").value_or("none") << ") with body \"" << r.body
                                       << "\"; expected POST " << target << " with body \"" << body << "\"";
}

// Neither the ping URL (its token, its path, the monitor's address) nor the
// database password shows in the log.
void ExpectNoSecretsLogged(ServiceProcess& service, const std::string& token, uint16_t monitor_port,
                           const std::string& password) {
  const std::string text = service.process().Stderr();
  for (const std::string& secret : {token, std::string(kPingPrefix), "127.0.0.1:" + std::to_string(monitor_port),
                                    password}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

// The records of a run whose one stuck record's alert Discord refused with
// `error`: the successful run's records with the failure in place of the
// success.
Expected FailedAlertRun(const ExpectedRun& run, const std::string& error) {
  EXPECT_EQ(run.alerts.size(), 1u);
  const std::string id = std::to_string(run.alerts.at(0).id);
  const std::vector<Expected> succeeded = testing::RunRecords(run);
  Expected out;
  for (const Expect& e : succeeded.at(0)) {
    if (e.predicate) {
      out.push_back(e);
    } else if (e.text == "[DISCORD] Webhook sent successfully (status 204)") {
      out.push_back(Exactly("[ERROR] Discord webhook failed: " + error));
    } else if (e.text == "[DISCORD] \u2713 Alert sent successfully for bind_agent_id=" + id) {
      out.push_back(Exactly("[ERROR] Failed Discord alert for bind_agent_id=" + id + ": " + error));
    } else if (e.text == "[CHECK] Discord alerts: 1/1 sent successfully") {
      out.push_back(Exactly("[CHECK] Discord alerts: 0/1 sent successfully"));
    } else {
      out.push_back(e);
    }
  }
  return out;
}

Expected Concat(std::initializer_list<Expected> parts) {
  Expected out;
  for (const Expected& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Expected StartupWithoutRunning(std::vector<WallTime> resets) {
  Expected startup = testing::StartupRecords(std::move(resets));
  startup.pop_back();  // "Service is running"
  return startup;
}

Expect PingWarning() {
  return Like(std::string(kPingWarning) + "...",
              [](const std::string& record) { return record.rfind(kPingWarning, 0) == 0; });
}

// Under a wrapper (valgrind) a process's first HTTPS post can outlast a
// ping's one attempt (2 s for the start ping, 5 s for a fatal start-up's):
// there such a ping may fail with its warning, whether or not the monitor
// got it. Elsewhere it must not.
bool MissedUnderWrapper(const std::string& record) {
  return testing::ServiceIsWrapped() && record.rfind(kPingWarning, 0) == 0;
}

// The start ping's warning where a wrapper made it miss its 2 s, else none.
Expected StartPingRecords(const std::vector<std::string>& records) {
  const auto header = std::find_if(records.begin(), records.end(), [](const std::string& r) {
    return r.rfind("[CHECK] ==========", 0) == 0;
  });
  if (header != records.begin() && header != records.end() && MissedUnderWrapper(*(header - 1))) {
    return {PingWarning()};
  }
  return {};
}

// Each of `logs` with `inserted` after its first `at` records.
std::vector<Expected> Inserted(std::vector<Expected> logs, size_t at, const Expected& inserted) {
  for (Expected& log : logs) {
    log.insert(log.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
  }
  return logs;
}

// The requests after the start ping `start`, which leads them (unless a
// wrapper made it miss its limit before it reached the monitor).
std::vector<ReceivedRequest> AfterStartPing(std::vector<ReceivedRequest> requests, const std::string& start) {
  if (!requests.empty() && requests.front().target == start) {
    EXPECT_TRUE(IsPing(requests.front(), start, ""));
    requests.erase(requests.begin());
  } else {
    EXPECT_TRUE(testing::ServiceIsWrapped()) << "the start ping does not lead the requests";
  }
  return requests;
}

// Waits (bounded by `timeout`) until the receiver got a request for `target`.
bool WaitForTarget(const TlsReceiver& receiver, const std::string& target, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<ReceivedRequest> requests = receiver.Requests();
    for (const ReceivedRequest& r : requests) {
      if (r.target == target) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    receiver.WaitForRequests(requests.size() + 1, left);
  }
}

double UnixSeconds(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// --- The textfile as the Prometheus parser reads it ---

using Figures = testing::PrometheusFigures;

// The one textfile at `path` as the parser reads it; false (and a failure)
// when the parser refuses it.
bool ParseTextfile(const std::string& path, Figures* out) {
  std::string refusal;
  if (testing::ParseTextfiles({path}, out, &refusal)) return true;
  ADD_FAILURE() << "the parser refused " << path << ": " << refusal;
  return false;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (bounded) until the textfile holds `needle`: it is written after
// the check's last record.
std::string TextfileWith(const std::string& path, const std::string& needle) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = ReadText(path);
    if (text.find(needle) != std::string::npos) return text;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << path << " never held " << needle << ":\n" << text;
  return text;
}

// One expected sample: its value within [low, high].
struct Figure {
  std::string sample;
  double low;
  double high;
};
Figure Is(std::string sample, double value) { return Figure{std::move(sample), value, value}; }

constexpr char kMetric[] = "bind_agent_monitor_";

// The figures are exactly `expected`, every family of the right type.
void ExpectFigures(const Figures& got, const std::vector<Figure>& expected) {
  const std::map<std::string, std::string> types = {
      {"build_info", "gauge"},
      {"start_time_seconds", "gauge"},
      {"scheduled_checks", "gauge"},
      {"next_check_timestamp_seconds", "gauge"},
      {"last_check_timestamp_seconds", "gauge"},
      {"last_check_success", "gauge"},
      {"last_check_duration_seconds", "gauge"},
      {"last_check_stuck_records", "gauge"},
      {"checks", "counter"},  // the parser names a counter's family without _total
      {"alerts_sent", "counter"},
      {"alerts_failed", "counter"},
      {"rate_limited", "counter"},
      {"heartbeat_failures", "counter"},
  };
  std::map<std::string, std::string> want_types;
  for (const auto& [name, type] : types) want_types[kMetric + name] = type;
  EXPECT_EQ(got.types, want_types);
  std::vector<std::string> want_keys;
  for (const Figure& f : expected) {
    SCOPED_TRACE(f.sample);
    want_keys.push_back(kMetric + f.sample);
    const auto it = got.samples.find(kMetric + f.sample);
    if (it == got.samples.end()) {
      ADD_FAILURE() << "no sample";
      continue;
    }
    EXPECT_GE(it->second, f.low);
    EXPECT_LE(it->second, f.high);
  }
  std::vector<std::string> got_keys;
  for (const auto& [key, value] : got.samples) got_keys.push_back(key);
  std::sort(want_keys.begin(), want_keys.end());
  EXPECT_EQ(got_keys, want_keys);
}

// The counters of checks by type and result, all six samples.
std::vector<Figure> CheckCounts(int first_ok, int first_failed_query, int first_failed_alerts) {
  return {
      Is("checks_total check=first,result=ok", first_ok),
      Is("checks_total check=first,result=query_failed", first_failed_query),
      Is("checks_total check=first,result=alerts_failed", first_failed_alerts),
      Is("checks_total check=second,result=ok", 0),
      Is("checks_total check=second,result=query_failed", 0),
      Is("checks_total check=second,result=alerts_failed", 0),
  };
}

// What every exposition holds: the version, the start, the schedule, the
// next check.
std::vector<Figure> ServiceFigures(WallTime began, WallTime running, size_t jobs, WallTime next) {
  return {
      Is("build_info version=" + testing::RequiredEnv("BAM_VERSION"), 1),
      Figure{"start_time_seconds -", UnixSeconds(began) - 1, UnixSeconds(running) + 1},
      Is("scheduled_checks -", static_cast<double>(jobs)),
      Is("next_check_timestamp_seconds -", UnixSeconds(next)),
  };
}

// The first check's gauges after it ran at `due` (or up to 30 s later).
std::vector<Figure> FirstCheckFigures(WallTime due, bool success, int stuck) {
  return {
      Figure{"last_check_timestamp_seconds check=first", UnixSeconds(due), UnixSeconds(due + 30s)},
      Is("last_check_success check=first", success ? 1 : 0),
      Figure{"last_check_duration_seconds check=first", 0, 30},
      Is("last_check_stuck_records check=first", stuck),
  };
}

std::vector<Figure> Join(std::initializer_list<std::vector<Figure>> parts) {
  std::vector<Figure> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The folder holds exactly `names`: no temporary file is left behind.
void ExpectFolderHolds(const std::string& folder, std::vector<std::string> names) {
  std::vector<std::string> got;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) got.push_back(entry.path().filename());
  std::sort(got.begin(), got.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(got, names);
}

// --- The scenarios ---

// A check that alerts two records: /start before it, the alerts, then the
// ping with the run's summary; the records and alerts are those of a service
// without a heartbeat.
void GoodCheck(const Timeline& t) {
  SCOPED_TRACE("a good check pings start and end");
  const WallTime reset = t.due - minutes(4);
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {AgentRow{1101, 1, 1, "1", 4, Quote(SqlDateTime(reset))},
                                                 AgentRow{1102, 3, 2, "2", 8, Quote(SqlDateTime(reset))}}));
  TlsReceiver receiver(t.certs);
  Route(receiver, PingTaken(), Reply::Status(204));
  const std::string token = "0f3c9a2e-good-ping";
  const std::string webhook = "/api/webhooks/1101/good-token";
  ServiceProcess service(SetupPingingTheReceiver(t, db, receiver, webhook, token));
  ASSERT_TRUE(RunningBefore(service, t.due));
  ASSERT_TRUE(ChecksDone(service, CheckDone(t.due)));
  ASSERT_TRUE(WaitForTarget(receiver, kPingPrefix + token, Until(CheckDone(t.due)) + 10s))
      << receiver.RequestCount() << " requests";
  ASSERT_TRUE(StopOnSigterm(service));
  ExpectNoSecretsLogged(service, token, receiver.port(), db.Settings().Password);

  const ExpectedRun run{"First Check", 4, t.due,
                        {ExpectedAlert{1101, "Pulsa & Data", 4, HourMinute(reset)},
                         ExpectedAlert{1102, "Token PLN", 8, HourMinute(reset)}}};
  const std::vector<std::string> records = service.Records();
  const Expected startup = testing::StartupRecords({reset});
  EXPECT_TRUE(testing::RecordsInterleave(
      records, {Inserted(testing::SequentialLog(startup, {run}, testing::StopRecords()), startup.size(),
                         StartPingRecords(records))}));

  const std::vector<ReceivedRequest> requests = AfterStartPing(receiver.Requests(), kPingPrefix + token + "/start");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(IsPing(requests.back(), kPingPrefix + token,
                     "First Check " + HourMinute(t.due) + " UTC: 2 stuck, 2/2 alerts sent"));
  EXPECT_TRUE(testing::PostedAlerts(
      {requests[0], requests[1]}, webhook,
      {ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Pulsa & Data", "SN-0001", "Agen Rina", 4,
                                 SqlDateTime(reset)},
                    t.due},
       ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Token PLN", "SN-0002", "Agen Budi", 8,
                                 SqlDateTime(reset)},
                    t.due}}));
}

// The table is renamed away before the check: the notice, then /fail with
// the query's error.
void FailedQuery(const Timeline& t) {
  SCOPED_TRACE("a failed query pings /fail");
  const WallTime reset = t.due - minutes(4);
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {AgentRow{1201, 1, 1, "1", 4, Quote(SqlDateTime(reset))}}));
  TlsReceiver receiver(t.certs);
  Route(receiver, PingTaken(), Reply::Status(204));
  const std::string token = "5d80b7e1-query-ping";
  ServiceProcess service(SetupPingingTheReceiver(t, db, receiver, "/api/webhooks/1201/query-token", token));
  ASSERT_TRUE(RunningBefore(service, t.due));
  ASSERT_TRUE(db.Exec("RENAME TABLE bind_agen_acc_serv TO bind_agen_acc_serv_away"));
  ASSERT_TRUE(WaitForTarget(receiver, kPingPrefix + token + "/fail", Until(CheckDone(t.due))))
      << Listing(service.Records());
  ASSERT_TRUE(StopOnSigterm(service));
  ExpectNoSecretsLogged(service, token, receiver.port(), db.Settings().Password);

  const std::string error = "Error 1146 (42S02): Table '" + db.name() + ".bind_agen_acc_serv' doesn't exist";
  const ExpectedRun run{"First Check", 4, t.due, {}, error};
  const std::vector<std::string> records = service.Records();
  EXPECT_TRUE(RecordsAre(records, Concat({testing::StartupRecords({reset}), StartPingRecords(records),
                                          testing::RunRecords(run).at(0), testing::StopRecords()})));
  // The check-failure notice, then the end ping.
  const std::vector<ReceivedRequest> requests = AfterStartPing(receiver.Requests(), kPingPrefix + token + "/start");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(testing::CheckFailedTitle("First Check")), std::string::npos)
      << requests[0].body;
  EXPECT_TRUE(IsPing(requests[1], kPingPrefix + token + "/fail",
                     "First Check " + HourMinute(t.due) + " UTC: query failed: " + error));
}

// Discord refuses the alert (400): /fail with the figures.
void FailedAlert(const Timeline& t) {
  SCOPED_TRACE("a failed alert pings /fail");
  const WallTime reset = t.due - minutes(4);
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {AgentRow{1301, 2, 3, "1", 4, Quote(SqlDateTime(reset))}}));
  TlsReceiver receiver(t.certs);
  Route(receiver, PingTaken(), Reply::Status(400, kRefusal));
  const std::string token = "a41e6b9c-alert-ping";
  const std::string webhook = "/api/webhooks/1301/alert-token";
  ServiceProcess service(SetupPingingTheReceiver(t, db, receiver, webhook, token));
  ASSERT_TRUE(RunningBefore(service, t.due));
  ASSERT_TRUE(ChecksDone(service, CheckDone(t.due)));
  ASSERT_TRUE(WaitForTarget(receiver, kPingPrefix + token + "/fail", Until(CheckDone(t.due)) + 10s))
      << receiver.RequestCount() << " requests";
  ASSERT_TRUE(StopOnSigterm(service));
  ExpectNoSecretsLogged(service, token, receiver.port(), db.Settings().Password);

  const ExpectedRun run{"First Check", 4, t.due, {ExpectedAlert{1301, "Games Ünlimited", 4, HourMinute(reset)}}};
  const std::vector<std::string> records = service.Records();
  EXPECT_TRUE(RecordsAre(records,
                         Concat({testing::StartupRecords({reset}), StartPingRecords(records),
                                 FailedAlertRun(run, std::string("discord API error: status 400: ") + kRefusal),
                                 testing::StopRecords()})));
  const std::vector<ReceivedRequest> requests = AfterStartPing(receiver.Requests(), kPingPrefix + token + "/start");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(testing::PostedAlerts({requests[0]}, webhook,
                                    {ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Games Ünlimited",
                                                               "SN-0003", "Agen Rina", 4, SqlDateTime(reset)},
                                                  t.due}}));
  EXPECT_TRUE(IsPing(requests[1], kPingPrefix + token + "/fail",
                     "First Check " + HourMinute(t.due) + " UTC: 1 stuck, 0/1 alerts sent"));
}

// A start-up that fails once the configuration is read pings /fail with the
// fatal record, within the ping's bound also when the monitor never
// answers, and exits with status 1.
void FatalStartUp() {
  SCOPED_TRACE("a fatal start-up pings /fail");
  const testing::TestCertificates certs;
  const std::chrono::seconds allowance = testing::ServiceIsWrapped() ? 30s : 10s;
  struct Case {
    std::string name;
    Reply ping;
    bool answered;
  };
  for (const Case& c : {Case{"the monitor answers", PingTaken(), true},
                        Case{"the monitor never answers", Reply::Silent(), false}}) {
    SCOPED_TRACE(c.name);
    TlsReceiver monitor(certs);
    monitor.SetReply(c.ping);
    const std::string token = "c7d2e0f4-fatal-ping";
    const uint16_t refusing = ClosedLoopbackPort();
    const DatabaseSettings settings{"127.0.0.1", refusing, "bam_test", "bam-fatal-pw", "bam_test_none"};
    const std::string fatal = "[ERROR] Failed to connect to database: dial tcp 127.0.0.1:" +
                              std::to_string(refusing) + ": connect: connection refused";
    const auto started = std::chrono::steady_clock::now();
    ServiceProcess service(ServiceSetup(ServiceConfig(settings, testing::kUnusedWebhook, "") +
                                            HeartbeatSection(monitor.Url(kPingPrefix + token)),
                                        certs.ca_file()));
    ASSERT_TRUE(service.process().Wait(kFatalPingBound + allowance)) << service.process().Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kFatalPingBound + allowance);
    EXPECT_TRUE(service.process().exited());
    EXPECT_EQ(service.process().exit_code(), 1);
    const std::vector<std::string> records = service.Records();
    const bool missed = !c.answered || (!records.empty() && MissedUnderWrapper(records.back()));
    Expected expected = {Exactly(kBanner), Exactly(fatal)};
    if (missed) expected.push_back(PingWarning());
    EXPECT_TRUE(RecordsAre(records, expected));
    ExpectNoSecretsLogged(service, token, monitor.port(), settings.Password);
    const std::vector<ReceivedRequest> requests = monitor.Requests();
    if (missed && requests.empty()) continue;  // cut off before the request was read
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(IsPing(requests[0], kPingPrefix + token + "/fail", fatal));
  }
}

// A monitor that is down (nothing listens) or takes the connection and never
// answers: each ping of the check costs one warning record, the check's
// records and alerts are otherwise unchanged.
void MonitorUnreachable(const Timeline& t, const char* name, bool listening) {
  SCOPED_TRACE(name);
  const WallTime reset = t.due - minutes(4);
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {AgentRow{1501, 1, 2, "2", 8, Quote(SqlDateTime(reset))}}));
  TlsReceiver receiver(t.certs);
  Route(receiver, Reply::Silent(), Reply::Status(204));
  const std::string token = "e9b1735d-unreachable-ping";
  const uint16_t monitor_port = listening ? receiver.port() : ClosedLoopbackPort();
  const std::string monitor = "https://127.0.0.1:" + std::to_string(monitor_port) + kPingPrefix + token;
  const std::string webhook = "/api/webhooks/1501/unreachable-token";
  ServiceProcess service(ServiceSetup(
      ServiceConfig(db.Settings(), receiver.Url(webhook), "") + HeartbeatSection(monitor), t.certs.ca_file()));
  ASSERT_TRUE(RunningBefore(service, t.due));
  ASSERT_TRUE(ChecksDone(service, CheckDone(t.due)));
  // The end ping gives up within its bound.
  ASSERT_TRUE(service.process().WaitForOutput(kPingWarning, Until(CheckDone(t.due)) + kEndPingBound, 2))
      << Listing(service.Records());
  ASSERT_TRUE(StopOnSigterm(service));
  ExpectNoSecretsLogged(service, token, monitor_port, db.Settings().Password);

  const ExpectedRun run{"First Check", 4, t.due, {ExpectedAlert{1501, "Pulsa & Data", 8, HourMinute(reset)}}};
  EXPECT_TRUE(RecordsAre(service.Records(), Concat({testing::StartupRecords({reset}), {PingWarning()},
                                                    testing::RunRecords(run).at(0), {PingWarning()},
                                                    testing::StopRecords()})));
  EXPECT_TRUE(testing::PostedAlerts(Pings(receiver.Requests(), false), webhook,
                                    {ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Pulsa & Data",
                                                               "SN-0002", "Agen Budi", 8, SqlDateTime(reset)},
                                                  t.due}}));
  const std::vector<ReceivedRequest> pings = Pings(receiver.Requests(), true);
  if (listening) {
    // The start ping once; the end ping tried again after each time-out.
    const std::vector<ReceivedRequest> ends = AfterStartPing(pings, kPingPrefix + token + "/start");
    ASSERT_GE(ends.size(), 1u);
    for (size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(ends[i].target, kPingPrefix + token) << i;
  } else {
    EXPECT_TRUE(pings.empty());
  }
}

// Two checks a minute apart, the first all clear, the second with an alert
// Discord refuses: the textfile after each, as the Prometheus parser reads
// it.
void TextfileAfterTwoChecks(const Timeline& t) {
  SCOPED_TRACE("the textfile after two checks");
  const WallTime began = std::chrono::system_clock::now();
  const WallTime clear = t.due - minutes(4);
  const WallTime stuck = clear + minutes(1);
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {AgentRow{1601, 1, 1, "1", 0, Quote(SqlDateTime(clear))},
                                                 AgentRow{1602, 3, 3, "2", 4, Quote(SqlDateTime(stuck))}}));
  TlsReceiver receiver(t.certs);
  receiver.SetReply(Reply::Status(400, kRefusal));
  const testing::ScratchDir folder;
  const std::string textfile = folder.path() + "/bam.prom";
  ServiceProcess service(ServiceSetup(
      ServiceConfig(db.Settings(), receiver.Url("/api/webhooks/1601/metrics-token"), "") + MetricsSection(textfile),
      t.certs.ca_file()));
  ASSERT_TRUE(RunningBefore(service, t.due));
  const WallTime running = std::chrono::system_clock::now();

  // At start-up: the service's figures and the zero counters, no last check.
  Figures figures;
  ASSERT_TRUE(ParseTextfile(textfile, &figures));
  ExpectFigures(figures, Join({ServiceFigures(began, running, 4, t.due), CheckCounts(0, 0, 0),
                               {Is("alerts_sent_total -", 0), Is("alerts_failed_total -", 0),
                                Is("rate_limited_total -", 0), Is("heartbeat_failures_total -", 0)}}));

  ASSERT_TRUE(ChecksDone(service, CheckDone(t.due)));
  TextfileWith(textfile, R"(checks_total{check="first",result="ok"} 1)");
  figures = Figures();
  ASSERT_TRUE(ParseTextfile(textfile, &figures));
  ExpectFigures(figures, Join({ServiceFigures(began, running, 4, t.due + minutes(1)), FirstCheckFigures(t.due, true, 0),
                               CheckCounts(1, 0, 0),
                               {Is("alerts_sent_total -", 0), Is("alerts_failed_total -", 0),
                                Is("rate_limited_total -", 0), Is("heartbeat_failures_total -", 0)}}));

  ASSERT_TRUE(ChecksDone(service, CheckDone(t.due + minutes(1)), 2));
  const std::string text = TextfileWith(textfile, R"(checks_total{check="first",result="alerts_failed"} 1)");
  std::cout << "The textfile after an all-clear check and one whose alert failed (" << textfile << "):\n"
            << text << std::flush;
  figures = Figures();
  ASSERT_TRUE(ParseTextfile(textfile, &figures));
  // The next check is the second check of the first reset, 8 minutes after it.
  ExpectFigures(figures, Join({ServiceFigures(began, running, 4, clear + minutes(8)),
                               FirstCheckFigures(t.due + minutes(1), false, 1), CheckCounts(1, 0, 1),
                               {Is("alerts_sent_total -", 0), Is("alerts_failed_total -", 1),
                                Is("rate_limited_total -", 0), Is("heartbeat_failures_total -", 0)}}));
  struct stat st {};
  ASSERT_EQ(::stat(textfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ExpectFolderHolds(folder.path(), {"bam.prom"});

  ASSERT_TRUE(StopOnSigterm(service));
  const std::vector<ExpectedRun> runs = {
      ExpectedRun{"First Check", 4, t.due, {}},
      ExpectedRun{"First Check", 4, t.due + minutes(1), {ExpectedAlert{1602, "Token PLN", 4, HourMinute(stuck)}}},
  };
  EXPECT_TRUE(RecordsAre(service.Records(),
                         Concat({testing::StartupRecords({clear, stuck}), testing::RunRecords(runs[0]).at(0),
                                 FailedAlertRun(runs[1], std::string("discord API error: status 400: ") + kRefusal),
                                 testing::StopRecords()})));
}

// After the first check the textfile's path becomes a folder: the next
// check writes the warning and goes on, its alert sent.
void TextfileUnwritableLater(const Timeline& t) {
  SCOPED_TRACE("the textfile unwritable later");
  const WallTime first = t.due - minutes(4);
  const WallTime next = first + minutes(1);
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {AgentRow{1701, 1, 1, "1", 4, Quote(SqlDateTime(first))},
                                                 AgentRow{1702, 2, 2, "1", 8, Quote(SqlDateTime(next))}}));
  TlsReceiver receiver(t.certs);
  const testing::ScratchDir folder;
  const std::string textfile = folder.path() + "/bam.prom";
  const std::string webhook = "/api/webhooks/1701/later-token";
  ServiceProcess service(ServiceSetup(
      ServiceConfig(db.Settings(), receiver.Url(webhook), "") + MetricsSection(textfile), t.certs.ca_file()));
  ASSERT_TRUE(RunningBefore(service, t.due));
  ASSERT_TRUE(ChecksDone(service, CheckDone(t.due)));
  TextfileWith(textfile, R"(checks_total{check="first",result="ok"} 1)");
  Figures figures;
  ASSERT_TRUE(ParseTextfile(textfile, &figures));
  EXPECT_EQ(figures.samples[std::string(kMetric) + "alerts_sent_total -"], 1);

  ASSERT_TRUE(std::filesystem::remove(textfile));
  ASSERT_TRUE(std::filesystem::create_directory(textfile));
  const std::string warning = "[WARN] Metrics file not written: rename " + textfile + ": is a directory";
  ASSERT_TRUE(service.process().WaitForOutput(warning, Until(CheckDone(t.due + minutes(1)))))
      << Listing(service.Records());
  // Still running: the stop ends it with status 0.
  ASSERT_TRUE(StopOnSigterm(service));
  ExpectFolderHolds(folder.path(), {"bam.prom"});
  EXPECT_TRUE(std::filesystem::is_empty(textfile));

  const ExpectedRun runs[] = {
      ExpectedRun{"First Check", 4, t.due, {ExpectedAlert{1701, "Pulsa & Data", 4, HourMinute(first)}}},
      ExpectedRun{"First Check", 4, t.due + minutes(1), {ExpectedAlert{1702, "Games Ünlimited", 8, HourMinute(next)}}},
  };
  EXPECT_TRUE(RecordsAre(service.Records(),
                         Concat({testing::StartupRecords({first, next}), testing::RunRecords(runs[0]).at(0),
                                 testing::RunRecords(runs[1]).at(0), {Exactly(warning)}, testing::StopRecords()})));
  EXPECT_TRUE(testing::PostedAlerts(
      receiver.Requests(), webhook,
      {ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Pulsa & Data", "SN-0001", "Agen Rina", 4,
                                 SqlDateTime(first)},
                    t.due},
       ExpectedPost{ExpectedBody{kDefaultUsername, "First Check", 4, "Games Ünlimited", "SN-0002", "Agen Rina", 8,
                                 SqlDateTime(next)},
                    t.due + minutes(1)}}));
}

// The textfile's folder is a regular file: start-up fails once the schedule
// is built, with the write's error, pinging /fail with it.
void TextfileFolderUnwritableAtStartUp() {
  SCOPED_TRACE("the textfile's folder unwritable at start-up");
  const testing::TestCertificates certs;
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  TlsReceiver monitor(certs);
  monitor.SetReply(PingTaken());
  const testing::ScratchDir folder;
  folder.Write("not-a-folder", "a regular file\n");
  const std::string textfile = folder.path() + "/not-a-folder/bam.prom";
  const std::string token = "17a4c3f0-folder-ping";
  ServiceProcess service(ServiceSetup(ServiceConfig(db.Settings(), testing::kUnusedWebhook, "") +
                                          HeartbeatSection(monitor.Url(kPingPrefix + token)) +
                                          MetricsSection(textfile),
                                      certs.ca_file()));
  ASSERT_TRUE(service.process().Wait(testing::ServiceIsWrapped() ? 90s : 40s)) << service.process().Stderr();
  EXPECT_TRUE(service.process().exited());
  EXPECT_EQ(service.process().exit_code(), 1);
  const std::string fatal = "[ERROR] Failed to write metrics file: open " + folder.path() + "/not-a-folder/.bam.prom." +
                            std::to_string(service.process().pid()) + ".tmp: not a directory";
  const std::vector<std::string> records = service.Records();
  const bool missed = !records.empty() && MissedUnderWrapper(records.back());
  EXPECT_TRUE(RecordsAre(records, Concat({StartupWithoutRunning({}), {Exactly(fatal)},
                                          missed ? Expected{PingWarning()} : Expected{}})));
  ExpectFolderHolds(folder.path(), {"not-a-folder"});
  const std::vector<ReceivedRequest> requests = monitor.Requests();
  if (missed && requests.empty()) return;  // cut off before the request was read
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(IsPing(requests[0], kPingPrefix + token + "/fail", fatal));
}

TEST(EndToEndWatchTest, ScenariosSideBySide) {
  testing::TestCertificates certs;
  const Timeline t{certs, testing::SharedCheckMinute()};
  testing::RunSideBySide({
      {"good check", [&] { GoodCheck(t); }},
      {"failed query", [&] { FailedQuery(t); }},
      {"failed alert", [&] { FailedAlert(t); }},
      {"fatal start-up", [] { FatalStartUp(); }},
      {"monitor down", [&] { MonitorUnreachable(t, "monitor down", false); }},
      {"monitor stalls", [&] { MonitorUnreachable(t, "monitor stalls", true); }},
      {"textfile after two checks", [&] { TextfileAfterTwoChecks(t); }},
      {"textfile unwritable later", [&] { TextfileUnwritableLater(t); }},
      {"textfile folder unwritable at start-up", [] { TextfileFolderUnwritableAtStartUp(); }},
  });
}

}  // namespace
}  // namespace bam
