// bind-agent-monitor-check ($BAM_CHECK_BINARY) run as an operator runs it,
// in a folder holding config.yaml, against the private MariaDB server and
// the TLS webhook receiver. Where the service would say the same, the
// service binary runs on the same setup and the two are compared; the
// records that --at lists are compared with the service's own check run
// in-process on the same database. No output may hold a secret.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time_format.h"
#include "check/check.h"
#include "check/stuck_agents.h"
#include "database/pool.h"
#include "support/discord_webhook.h"
#include "support/e2e_expected.h"
#include "support/e2e_fixtures.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/fake_mysql_server.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"
#include "support/test_env.h"
#include "support/log_records.h"

namespace bam {
namespace {

using testing::CheckRun;
using testing::RunCheck;
using testing::ServiceRecords;
using testing::kUnusedWebhook;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using testing::AgentRow;
using testing::Exactly;
using testing::Expected;
using testing::Like;
using testing::Quote;
using testing::RecordsAre;
using testing::ScratchLogin;
using testing::ServiceConfig;
using testing::ServiceProcess;
using testing::ServiceSetup;
using testing::TestCertificates;
using testing::TestDatabase;
using testing::TlsReceiver;

// The webhook's id and token are its secret.
constexpr char kHookPath[] = "/api/webhooks/5550001/Hook-Token-pf-7Q2";


// Neither the password nor any part of the webhook URL beyond scheme and host.
void ExpectNoSecret(const CheckRun& run, const std::string& password) {
  // Both streams are searched, as a secret can slip out in an error text as easily as in the
  // report. The path and the token are looked for separately, so a text that quotes just one of
  // them is caught too.
  for (const std::string* text : {&run.out, &run.err}) {
    EXPECT_THAT(*text, ::testing::Not(HasSubstr(password)));
    EXPECT_THAT(*text, ::testing::Not(HasSubstr("/api/webhooks")));
    EXPECT_THAT(*text, ::testing::Not(HasSubstr("Hook-Token")));
  }
}

// The expression is compiled once and kept in the matcher. regex_match has to cover the whole
// line, so text before or after the pattern fails, and literal dots and brackets in a pattern need
// escaping.
testing::Expect Matching(const std::string& pattern) {
  return Like(pattern, [re = std::regex(pattern)](const std::string& line) { return std::regex_match(line, re); });
}

// The configuration lines of a setup without faults.
Expected ConfigurationOk() {
  // Fits a setup whose webhook stands in config.yaml and whose sender name is left to the default.
  // The folder of the file differs from run to run, so any absolute path is accepted.
  return {Matching("ok   configuration: /.*/config\\.yaml"),
          Exactly("ok   configuration: webhook https://127.0.0.1 (discord.webhook_url)"),
          Exactly("ok   configuration: sender name \"Zelvora Agents Monitor\"")};
}

// User and database name go into the pattern as they are, so they must hold no characters special
// to a regex. The server's version is left open, apart from the word MariaDB.
testing::Expect Connected(const DatabaseSettings& s) {
  return Matching(fmt::format("ok   database: connected to 127\\.0\\.0\\.1:{} as {}, database {}; server .*MariaDB.*",
                              s.Port, s.User, s.Name));
}

constexpr char kRightsOk[] = "ok   database: rights: SELECT only on the four tables (SHOW GRANTS)";
constexpr char kStuckQueryOk[] =
    "ok   database: stuck-agent query: runs (on an empty window, within its 30s deadline)";

// JSON for the few texts of the test message (no quotes, <, > or & in them).
std::string JsonLines(const std::vector<std::string>& lines) {
  // Joins with a backslash and an n, the JSON escape, not with a real line feed: {"a", "b"}
  // becomes the four characters a\nb. Nothing else is escaped, hence the limit on the texts.
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\\n") + lines[i];
  return out;
}

// The exact body of the test message posted at `stamp`.
std::string TestMessageBody(const std::string& schedule, WallTime stamp) {
  // The buffer starts zeroed and the call is told one byte less than its size, so the name ends in
  // a null even if it had to be cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string description =
      JsonLines({std::string("**Host:** ") + host, "**Schedule:** " + schedule,
                 "**Time:** " + testing::UtcText(stamp, "%Y-%m-%d %H:%M:%S") + " UTC",
                 "A test from bind-agent-monitor-check " + testing::RequiredEnv("BAM_VERSION") + ", not an alert."});
  // The body is compared as text, so the order of the keys and the lack of spaces count. The one
  // stamp appears twice in it, for example as "2026-01-05 10:04:00 UTC" in the description and as
  // "2026-01-05T10:04:00Z" in the timestamp.
  return R"({"username":"Zelvora Agents Monitor","embeds":[{"title":"TEST: bind-agent-monitor can reach this channel",)"
         R"("description":")" +
         description + R"(","color":3447003,"timestamp":")" + testing::UtcText(stamp, "%Y-%m-%dT%H:%M:%SZ") +
         R"("}]})";
}

// The one request `receiver` got is the test message, posted within [from, to].
void ExpectTestMessage(const TlsReceiver& receiver, const std::string& schedule, WallTime from, WallTime to) {
  const std::vector<testing::ReceivedRequest> requests = receiver.Requests();
  // A failed ASSERT leaves just this helper; the calling test goes on with its next line.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kHookPath);
  // The moment of posting cannot be known beforehand, so the stamp is read from the body, held
  // against the bounds of the run, and then used to build the body that is expected.
  const std::optional<WallTime> stamp = testing::BodyTimestamp(requests[0].body);
  ASSERT_TRUE(stamp) << requests[0].body;
  // The stamp has whole seconds, so the lower bound is rounded down as well. A run begun at
  // 12:00:00.7 that posts at 12:00:00.9 is stamped 12:00:00, which would otherwise seem too early.
  EXPECT_GE(*stamp, std::chrono::floor<std::chrono::seconds>(from));
  EXPECT_LE(*stamp, to);
  EXPECT_EQ(requests[0].body, TestMessageBody(schedule, *stamp));
}

// Gives each test its own database with a login, and a TLS receiver that stands in for the
// webhook. A test writes its rows, has Setup build the configuration, runs the command and then
// looks at its report and at what the receiver got.
class EndToEndCheckCommandTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can take a working
  // database and login for granted.
  void SetUp() override {
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(login.ok());
    ASSERT_TRUE(testing::InsertNames(db));
  }

  // The run gets the CA file of the same certificates the receiver was made with. An empty
  // username leaves the sender name to the default that ConfigurationOk expects.
  ServiceSetup Setup(const std::string& webhook, const std::string& username = "") const {
    return ServiceSetup(ServiceConfig(login.Settings(), webhook, username), certs.ca_file());
  }

  // The order of these members matters: login is built from db and receiver from certs, and both
  // are destroyed before what they were built from.
  TestDatabase db;
  ScratchLogin login{db};
  TestCertificates certs;
  TlsReceiver receiver{certs};
};

TEST_F(EndToEndCheckCommandTest, GoodSetupIsAllOkWithTheServicesScheduleAndPostsTheTestMessage) {
  // Three rows but two reset times, because the date does not count: 08:30 occurs on two days.
  // With checks 4 and 8 minutes later, the day has four: 08:34, 08:38, 21:19 and 21:23.
  ASSERT_TRUE(testing::InsertAgents(db, {
                                            AgentRow{1, 1, 1, "1", 4, Quote("2026-01-05 08:30:00")},
                                            AgentRow{2, 2, 2, "2", 0, Quote("2026-01-05 21:15:00")},
                                            AgentRow{3, 3, 3, "NULL", 8, Quote("2026-02-01 08:30:00")},
                                        }));
  ServiceSetup setup = Setup(receiver.Url(kHookPath));
  setup.time_zone = "Europe/Berlin";

  // The service's own schedule records on this setup, banners left out. (It
  // posts nowhere, should a check fall due while it runs.)
  ServiceSetup service = Setup(kUnusedWebhook);
  // Both runs must use the same zone, as the service's records are then expected word for word in
  // the command's report.
  service.time_zone = setup.time_zone;
  std::vector<std::string> setup_records;
  for (const std::string& record : ServiceRecords(service)) {
    if (record.starts_with("[SETUP]") && !record.starts_with("[SETUP] ==========")) setup_records.push_back(record);
  }
  // Five are the count of reset times, one line for each of the two, the total of checks and the
  // note that schedules are static. Without this stop, a service that logged nothing would leave
  // the comparison below with nothing to compare.
  ASSERT_EQ(setup_records.size(), 5u) << testing::Listing(setup_records);

  // Start and end enclose the run. They bound both the next check it names and the stamp of the
  // message it posts.
  const WallTime start = std::chrono::system_clock::now();
  const CheckRun run = RunCheck(setup, {"--send-test"});
  const WallTime end = std::chrono::system_clock::now();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.err, "");
  ExpectNoSecret(run, login.account().Password);

  Expected expected = ConfigurationOk();
  expected.push_back(Connected(login.Settings()));
  expected.push_back(Exactly(kRightsOk));
  expected.push_back(Exactly("ok   database: server: read-write, a single server"));
  expected.push_back(Exactly("ok   database: reset-time query: 2 distinct reset times"));
  expected.push_back(Exactly(kStuckQueryOk));
  for (const std::string& record : setup_records) expected.push_back(Exactly("ok   schedule: " + record));
  // The next check: one of the four local check times, within a day.
  std::string next_check;
  // Besides judging the line, this matcher stores the time it found in next_check, which the
  // message posted must repeat. RecordsAre therefore has to run, and pass, before
  // ExpectTestMessage.
  expected.push_back(Like("the next check", [&](const std::string& line) {
    static const std::regex form(R"(ok   schedule: next check at (\S+ \S+) UTC \((\S+ \S+) local time, UTC(\S+)\))");
    std::smatch m;
    if (!std::regex_match(line, m, form)) return false;
    const std::optional<WallTime> at = testing::ParseUtc(m[1].str(), "%Y-%m-%d %H:%M:%S");
    // The next check must lie after the start and, as each check recurs daily, no later than a day
    // after the end. Both ends of the run are used because the command reads its clock somewhere
    // between them.
    if (!at || *at <= start || *at > end + 24h) return false;
    const std::string local = FormatDateTime(*at, testing::BerlinZone());
    // The offset is taken at the check's own moment, not at the time of the test, so a change to
    // or from summer time in between does not matter.
    const std::string offset = testing::BerlinZone().OffsetAt(std::chrono::floor<std::chrono::seconds>(*at)) == 1h
                                   ? "+01:00"
                                   : "+02:00";
    // Characters 11 to 15 are hour and minute: "2026-01-05 08:34:00" gives "08:34".
    const std::string hm = local.substr(11, 5);
    next_check = m[1].str();
    return m[2].str() == local && m[3].str() == offset &&
           (hm == "08:34" || hm == "08:38" || hm == "21:19" || hm == "21:23");
  }));
  expected.push_back(
      Exactly("ok   webhook: test message posted to https://127.0.0.1: [DISCORD] Webhook sent successfully (status 204)"));
  ASSERT_TRUE(RecordsAre(run.lines, expected));

  ExpectTestMessage(receiver, "2 reset times, 4 checks a day; next check at " + next_check + " UTC", start, end);
}

// With alerts to be edited, the test message is posted so that it can be,
// and edited once, so that an edit that would fail shows at set-up; the
// three keys of the channel are shown, and the mention is the test's text.
TEST_F(EndToEndCheckCommandTest, SendTestEditsTheTestMessageOnceWhereAlertsAreEdited) {
  testing::DiscordWebhook discord(50, 2s);
  // The edit needs a message id, which an answer with status 204 cannot carry. This handler
  // answers 200 and stores the message under an id, so there is something to edit.
  receiver.SetHandler(discord.Handler());
  ServiceSetup setup = Setup(receiver.Url(kHookPath));
  // The two leading spaces put the keys into the discord section, with which the generated
  // configuration ends.
  setup.config += "  resolved: edit\n  resolve_watch: 30m\n  mention: \"<@&7> <@8> <@9>\"\n  thread_id: \"4242\"\n";
  const CheckRun run = RunCheck(setup, {"--send-test"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // Only the lines these keys bring about are asked for; the database and schedule lines in
  // between are free.
  EXPECT_THAT(run.lines, ::testing::IsSupersetOf(std::vector<std::string>{
                             "ok   configuration: resolved records: their alerts are edited green (discord.resolved: "
                             "edit), read again for 30m0s after the second check",
                             "ok   configuration: mention <@&7> <@8> <@9> (discord.mention): 1 role and 2 users, pinged "
                             "once per failing check",
                             "ok   configuration: thread 4242 (discord.thread_id): every post and edit goes to it",
                             "ok   webhook: test message posted to https://127.0.0.1: [DISCORD] Webhook sent "
                             "successfully (status 200)",
                             "ok   webhook: test message edited: [DISCORD] Webhook sent successfully (status 200)"}));
  const std::vector<testing::DiscordWebhook::Post> posts = discord.Accepted();
  const std::vector<testing::DiscordWebhook::Post> edits = discord.Edits();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(edits.size(), 1u);
  // With wait=true Discord returns the message it created, and with it the id that the edit's path
  // names. The thread has to be given again on the edit, or Discord would not look for the message
  // there.
  EXPECT_EQ(posts[0].path, std::string(kHookPath) + "?wait=true&thread_id=4242");
  EXPECT_EQ(edits[0].path, std::string(kHookPath) + "/messages/" + discord.StoredIds().at(0) + "?thread_id=4242");
  const nlohmann::json posted = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(posted["content"], "<@&7> <@8> <@9>");
  // An empty parse list turns off pings by what the text happens to contain, so just the role and
  // the users listed by id are notified.
  EXPECT_EQ(posted["allowed_mentions"].dump(), R"({"parse":[],"roles":["7"],"users":["8","9"]})");
  const nlohmann::json edited = nlohmann::json::parse(edits[0].body)["embeds"][0];
  EXPECT_EQ(edited["title"], "TEST: bind-agent-monitor can reach and edit this channel");
  // The edit changes the title and must leave the description, with its host, schedule and time,
  // as it was posted.
  EXPECT_EQ(edited["description"], posted["embeds"][0]["description"]);
}

// --instance reads the instance's folder as its unit would hand it over:
// config.yaml, then the environment file's variables (here the webhook and
// the zone), and the run and its test message name the instance.
TEST_F(EndToEndCheckCommandTest, InstanceReadsItsFolderAndEnvironmentFileAndNamesItself) {
  ASSERT_TRUE(testing::InsertAgents(db, {AgentRow{1, 1, 1, "1", 0, Quote("2026-01-05 08:30:00")}}));
  testing::ScratchDir etc;
  const std::string folder = etc.path() + "/prod";
  ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
  // The webhook is left empty here, so the one reported below can come only from the environment
  // file.
  std::ofstream(folder + "/config.yaml") << ServiceConfig(login.Settings(), "", "");
  // One comment line, one quoted value and one plain value: the report must count 2 variables, and
  // the quotes must not end up in the URL.
  std::ofstream(folder + "/bind-agent-monitor.env")
      << "# prod's webhook\nDEFAULT_WEBHOOK_URL=\"" << receiver.Url(kHookPath) << "\"\nTZ=Asia/Jakarta\n";
  ServiceSetup setup = Setup("");
  // This is not valid YAML, so a run that read config.yaml from its working directory instead of
  // the instance's folder would fail at once.
  setup.config = "not: [the working directory's file";
  setup.env.push_back("BIND_AGENT_MONITOR_CONFDIR=" + etc.path());
  const CheckRun run = RunCheck(setup, {"--instance", "prod", "--send-test"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  ExpectNoSecret(run, login.account().Password);
  ASSERT_GE(run.lines.size(), 4u) << run.out;
  // The order is part of the expectation: first which files were taken, then the configuration
  // itself, then the name the run reports under, and last the source of the webhook.
  EXPECT_EQ(run.lines[0], "ok   configuration: instance prod: " + folder + "/config.yaml, environment file " + folder +
                              "/bind-agent-monitor.env (2 variables)");
  EXPECT_EQ(run.lines[1], "ok   configuration: " + folder + "/config.yaml");
  EXPECT_EQ(run.lines[2], "ok   configuration: reports as instance prod (BIND_AGENT_MONITOR_INSTANCE)");
  EXPECT_EQ(run.lines[3], "ok   configuration: webhook https://127.0.0.1 (DEFAULT_WEBHOOK_URL)");
  EXPECT_THAT(run.out, HasSubstr("local time, UTC+07:00)")) << "the zone of the environment file";
  const std::vector<testing::ReceivedRequest> requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The escaped line break right after "/prod" shows that the host line ends with the instance's
  // name.
  EXPECT_THAT(requests[0].body, HasSubstr(std::string("**Host:** ") + host + "/prod\\n"));

  // A folder without the instance's file fails where the unit would be
  // skipped; an environment file that is no such file fails before it.
  const CheckRun missing = RunCheck(setup, {"--instance", "staging"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.out, HasSubstr("FAIL configuration: ")) << missing.out;
  EXPECT_THAT(missing.out, HasSubstr(etc.path() + "/staging/config.yaml")) << missing.out;
  // "export" is shell syntax, which the environment file does not allow. The fault is named with
  // its line and is the whole output, so config.yaml, which is still good, was not reported on.
  std::ofstream(folder + "/bind-agent-monitor.env") << "export TZ=UTC\n";
  const CheckRun broken = RunCheck(setup, {"--instance", "prod"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "FAIL configuration: instance prod: environment file " + folder +
                            "/bind-agent-monitor.env: line 1: not an assignment NAME=value\n");
}

// An edit Discord refuses is a warning: alerts would still go out.
TEST_F(EndToEndCheckCommandTest, ATestMessageThatCannotBeEditedIsAWarning) {
  // The post is accepted with an id, so the edit is really tried, and only the PATCH is refused.
  receiver.SetHandler([](const testing::ReceivedRequest& r) {
    if (r.method == "PATCH") return testing::Reply::Status(403, R"({"message": "Missing Access", "code": 50001})");
    return testing::Reply::Status(200, R"({"id": "1184829382943928320"})");
  });
  ServiceSetup setup = Setup(receiver.Url(kHookPath));
  setup.config += "  resolved: edit\n";
  const CheckRun run = RunCheck(setup, {"--send-test"});
  // A warning leaves the exit code at 0; the refusal still has to be the last line, with Discord's
  // own answer in it.
  EXPECT_EQ(run.exit_code, 0) << run.out;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "warn webhook: test message not edited, so resolved alerts could not be edited: discord "
                              "API error: status 403: {\"message\": \"Missing Access\", \"code\": 50001}");
}

TEST_F(EndToEndCheckCommandTest, ConfigurationFaultIsTheServicesTextAndEndsTheRun) {
  ServiceSetup setup = Setup(receiver.Url(kHookPath));
  setup.config =
      "database:\n"
      "  host: 127.0.0.1\n"
      "  port: \"3306\"\n"
      "  password: " + login.account().Password + "\n"
      "discord:\n"
      "  webhook_url: [" + receiver.Url(kHookPath) + "]\n";
  const std::vector<std::string> service = ServiceRecords(setup);
  // The first of the two records is of no interest here; the second holds the error. The count is
  // asserted before the second one is indexed.
  ASSERT_EQ(service.size(), 2u) << testing::Listing(service);
  const std::string prefix = "[ERROR] Failed to load config: ";
  ASSERT_TRUE(service[1].starts_with(prefix + "parse config: ")) << service[1];
  const std::string fault = service[1].substr(prefix.size());
  EXPECT_THAT(fault, HasSubstr("line 3")) << fault;  // every fault, each with its line
  EXPECT_THAT(fault, HasSubstr("line 6")) << fault;

  const CheckRun run = RunCheck(setup, {"--send-test"});
  EXPECT_EQ(run.exit_code, 1);
  // The fault is the entire output: no database line and, in spite of --send-test, no webhook line
  // and no request.
  EXPECT_EQ(run.out, "FAIL configuration: " + fault + "\n");
  EXPECT_EQ(receiver.RequestCount(), 0u);
  ExpectNoSecret(run, login.account().Password);
}

TEST_F(EndToEndCheckCommandTest, DatabaseDownFailsAsTheServiceWouldWhileTheWebhookIsStillTried) {
  DatabaseSettings down = login.Settings();
  // With nobody listening on the loopback port, the connection is refused at once, so neither
  // program has to sit out a timeout.
  down.Port = testing::ClosedLoopbackPort();
  ASSERT_NE(down.Port, 0);
  // Built by hand because Setup would use the login's real port.
  const ServiceSetup setup(ServiceConfig(down, receiver.Url(kHookPath), ""), certs.ca_file());

  const std::vector<std::string> service = ServiceRecords(setup);
  ASSERT_EQ(service.size(), 2u) << testing::Listing(service);
  const std::string prefix = "[ERROR] Failed to connect to database: ";
  ASSERT_TRUE(service[1].starts_with(prefix)) << service[1];
  EXPECT_EQ(service[1], prefix + "dial tcp 127.0.0.1:" + std::to_string(down.Port) + ": connect: connection refused");

  const WallTime start = std::chrono::system_clock::now();
  const CheckRun run = RunCheck(setup, {"--send-test", "--at", "10:00"});
  const WallTime end = std::chrono::system_clock::now();
  EXPECT_EQ(run.exit_code, 1);
  // Between the database failure and the webhook line there is nothing: no schedule and no list
  // for --at, as both are read from the database. The webhook step does not depend on it and still
  // runs.
  Expected expected = ConfigurationOk();
  expected.push_back(Exactly("FAIL database: " + service[1].substr(prefix.size())));
  expected.push_back(
      Exactly("ok   webhook: test message posted to https://127.0.0.1: [DISCORD] Webhook sent successfully (status 204)"));
  EXPECT_TRUE(RecordsAre(run.lines, expected));
  // The message has to say that the schedule was not read, so that a reader of the channel does
  // not take the test for a complete success.
  ExpectTestMessage(receiver, "not read (the database step failed)", start, end);
  ExpectNoSecret(run, login.account().Password);
}

TEST_F(EndToEndCheckCommandTest, MissingTableThatOnlyTheChecksReadFailsNow) {
  ASSERT_TRUE(testing::InsertAgents(db, {AgentRow{1, 1, 1, "1", 4, Quote("2026-01-05 10:00:00")}}));
  // Dropped after the row is in, so the reset-time query still finds 10:00 while the stuck-agent
  // query, which also reads agents, fails.
  ASSERT_TRUE(db.Exec("DROP TABLE agents"));
  const CheckRun run = RunCheck(Setup(receiver.Url(kHookPath)), {});
  EXPECT_EQ(run.exit_code, 1);
  Expected expected = ConfigurationOk();
  expected.push_back(Connected(login.Settings()));
  expected.push_back(Exactly(kRightsOk));
  expected.push_back(Exactly("ok   database: server: read-write, a single server"));
  // The service would start: the reset times still read...
  expected.push_back(Exactly("ok   database: reset-time query: 1 distinct reset time"));
  // ...but every check would fail.
  expected.push_back(Exactly("FAIL database: stuck-agent query: Error 1146 (42S02): Table '" + db.name() +
                             ".agents' doesn't exist"));
  expected.push_back(Exactly("ok   schedule: [SETUP] Found 1 unique daily_reset_at times"));
  expected.push_back(Exactly("ok   schedule: [SETUP] \u2713 Scheduled for reset_at=10:00 \u2192 checks at 10:04 "
                             "(+4min) and 10:08 (+8min)"));
  expected.push_back(Exactly("ok   schedule: [SETUP] Total checks per day: 2 (efficient!)"));
  expected.push_back(Exactly("ok   schedule: [SETUP] Schedules are static until service restart"));
  // Which of the two checks is next depends on the time of day the test runs, so 10:04 and 10:08
  // both pass. No zone is set in this setup; local time is UTC and both times read the same.
  expected.push_back(Matching("ok   schedule: next check at \\S+ 10:0[48]:00 UTC \\(\\S+ 10:0[48]:00 local time, "
                              "UTC\\+00:00\\)"));
  EXPECT_TRUE(RecordsAre(run.lines, expected));
  ExpectNoSecret(run, login.account().Password);
}

TEST_F(EndToEndCheckCommandTest, InsertRightsADiscordSenderNameAndAnUnknownKeyAreWarnings) {
  // One right on one table, beyond what a monitor needs, is enough for the warning, which names
  // INSERT.
  ASSERT_TRUE(db.Exec("GRANT INSERT ON `" + db.name() + "`.`bind_agen_acc_serv` TO '" + login.account().User +
                      "'@'127.0.0.1'"));
  ServiceSetup setup = Setup(receiver.Url(kHookPath), "Discord Alerts");
  // The two leading spaces make this a key of the discord section, as the warning's
  // discord.notify_check_failure shows.
  setup.config += "  notify_check_failure: false\n";
  const CheckRun run = RunCheck(setup, {});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  std::vector<std::string> warnings;
  // Gathers whatever is not "ok", so a FAIL would show up here as well, and the list below is then
  // exact in content and order. The last two warnings come from the database having no agent rows.
  for (const std::string& line : run.lines) {
    if (!line.starts_with("ok   ")) warnings.push_back(line);
  }
  EXPECT_THAT(warnings, ::testing::ElementsAre(
                            "warn configuration: unknown key discord.notify_check_failure (ignored)",
                            "warn configuration: Discord refuses the sender name \"Discord Alerts\" (it contains "
                            "\"discord\"), so every alert would fail with status 400",
                            "warn database: rights: the login may do more than read the four tables: INSERT (SHOW "
                            "GRANTS); a monitor needs only SELECT",
                            "warn schedule: [SETUP] No daily_reset_at times found in database",
                            "warn schedule: [SETUP] Service will wait for data..."));
  ExpectNoSecret(run, login.account().Password);
}

TEST_F(EndToEndCheckCommandTest, EmptyWebhookWithSendTestFails) {
  const CheckRun run = RunCheck(Setup(""), {"--send-test"});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_FALSE(run.lines.empty());
  // The configuration step only warns of the missing webhook, as the rest can still be checked. It
  // is the request to post that turns it into a failure, on the last line.
  EXPECT_THAT(run.lines, ::testing::Contains("warn configuration: no webhook: discord.webhook_url is empty and "
                                             "DEFAULT_WEBHOOK_URL is unset, so every alert would fail"));
  EXPECT_EQ(run.lines.back(), "FAIL webhook: discord webhook URL is empty");
  EXPECT_EQ(receiver.RequestCount(), 0u);
  ExpectNoSecret(run, login.account().Password);
}

TEST_F(EndToEndCheckCommandTest, AtListsExactlyWhatTheServicesFirstCheckOfThatMinuteFinds) {
  // Stored as wall-clock times of Asia/Jakarta (UTC+7), the service's zone
  // here: the UTC reset minute 10:00 of today is 17:00 there.
  const WallTime today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // Ends in a space, so a time of day can be appended directly.
  const std::string d = testing::UtcText(today, "%Y-%m-%d ");
  const std::string yesterday = testing::UtcText(today - 24h, "%Y-%m-%d ");
  // Only rows 1 and 2 may be found. The window runs from 17:00:00 up to but not including 17:01:00
  // in Jakarta, and each of the other rows misses on one point. Row 11 catches a zone mistake: its
  // 10:00:00 is Jakarta time, so 03:00 UTC, and would match only if the digits were taken for UTC.
  ASSERT_TRUE(testing::InsertAgents(
      db, {
              AgentRow{1, 1, 1, "1", 4, Quote(d + "17:00:00")},     // found
              AgentRow{2, 2, 2, "NULL", 8, Quote(d + "17:00:59")},  // found, without an agent
              AgentRow{3, 1, 1, "1", 0, Quote(d + "17:00:30")},     // reset fine
              AgentRow{4, 1, 1, "1", 4, Quote(d + "17:01:00")},     // the window's end
              AgentRow{5, 1, 1, "1", 4, Quote(d + "16:59:59")},
              AgentRow{6, 1, 1, "1", 4, Quote(d + "17:00:10"), /*daily_reset=*/0},
              AgentRow{7, 1, 1, "1", 8, Quote(d + "17:00:10"), 1, /*aktif=*/0},
              AgentRow{8, 1, 1, "1", 4, Quote(d + "17:00:10"), 1, 1, Quote(d + "00:00:00")},
              AgentRow{9, 9, 1, "1", 4, Quote(d + "17:00:10")},  // no such service
              AgentRow{10, 3, 3, "2", 4, Quote(yesterday + "17:00:00")},
              AgentRow{11, 3, 3, "2", 4, Quote(d + "10:00:00")},  // the UTC digits, stored as local
          }));

  // The service's own check, first of the minute: 10:04 UTC today.
  testing::ManualClock clock(today + 10h + 4min);
  // The zone must be the one the command gets through TZ below, or the two would read the stored
  // times as different moments.
  Pool pool(login.Settings(), clock, testing::JakartaZone());
  testing::LogCapture log(clock);
  // Keeps what the check would alert, and posts nothing.
  class Found final : public CheckDelivery {
   public:
    size_t NextMessageSize(std::span<const BindAgent>, std::string_view, int) override { return 1; }
    // The records are copied, as the span only refers to the caller's storage. Calling done with a
    // default Error reports each one as delivered.
    void SendAlerts(std::span<const BindAgent> agents, std::string_view, int, const AgentOutcome& done) override {
      for (const BindAgent& agent : agents) {
        records.push_back(agent);
        done(agent, Error());
      }
    }
    // A failed query is not recorded here; it shows in the count of records found, whose failure
    // message lists the check's log.
    void QueryFailed(std::string_view, WallTime, WallTime, const Error&) override {}
    std::vector<BindAgent> records;
  } delivery;
  PoolStuckAgents source(pool);
  // The 4 is the check's offset in minutes: at 10:04 it looks at the reset minute 10:00, the one
  // that --at names further down.
  RunStuckAgentCheck({clock, log.logger(), source, delivery}, 4, "First Check", clock.Now());
  const std::vector<BindAgent>& found = delivery.records;
  // Without this, two empty lists would agree with each other and the test would prove nothing.
  ASSERT_EQ(found.size(), 2u) << testing::Listing(log.Messages());
  std::vector<std::string> records;
  for (const BindAgent& a : found) {
    // Writes each record the way the command reports it, so the lines can be compared as text.
    records.push_back(fmt::format("ok   stuck now: id={} service=\"{}\" account=\"{}\" agent=\"{}\" status={}", a.ID,
                                  a.ServiceName, a.AccidSnid, a.AgentName, a.Status));
  }

  ServiceSetup setup = Setup(receiver.Url(kHookPath));
  setup.time_zone = "Asia/Jakarta";
  // The time given to --at is the reset minute in UTC, not the check's time and not local: 10:00
  // here, although the rows say 17:00.
  const CheckRun run = RunCheck(setup, {"--at", "10:00"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  std::vector<std::string> listed;
  bool summary = false;
  for (const std::string& line : run.lines) {
    // No step may warn or fail in this setup, not just the one that lists the records.
    EXPECT_TRUE(line.starts_with("ok   ")) << line;
    if (line.starts_with("ok   stuck now: id=")) listed.push_back(line);
    summary = summary || line == "ok   stuck now: the first check at " + d + "10:04:00 UTC would alert 2 records "
                                 "(daily_reset_at " + d + "10:00:00 - 10:01:00 UTC)";
  }
  EXPECT_TRUE(summary) << run.out;
  // The same records are required, with none missing, extra or repeated, but their order is left
  // open.
  EXPECT_THAT(listed, UnorderedElementsAreArray(records));
  EXPECT_EQ(receiver.RequestCount(), 0u);  // nothing posted
  ExpectNoSecret(run, login.account().Password);
}

TEST_F(EndToEndCheckCommandTest, ClosedStandardDescriptorsLeaveTheDatabaseProtocolClean) {
  // Started without 1 (or without any of 0, 1, 2), the first socket would
  // take the number and the report would go into the database connection;
  // it goes to /dev/null instead. Without 2, the report is still complete.
  for (const std::string closing : {"2>&-", "1>&-", "0<&- 1>&- 2>&-"}) {
    SCOPED_TRACE(closing);
    // The receiver serves all rounds of the loop, so each round counts from where the last one
    // ended.
    const size_t before = receiver.RequestCount();
    ServiceSetup setup = Setup(receiver.Url(kHookPath));
    // The shell closes the descriptors and then becomes the command through exec, so the exit code
    // is the command's own. The last "sh" is taken as $0; without it, the program's name would be
    // lost from "$@".
    setup.prefix = {"/bin/sh", "-c", "exec \"$@\" " + closing, "sh"};
    const CheckRun run = RunCheck(setup, {"--send-test"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(receiver.RequestCount(), before + 1);
    // Only standard error is closed in this round, so the report can be read. In the others
    // nothing can arrive on standard output, and the exit code and the one new request have to
    // show that every step worked.
    if (closing == "2>&-") {
      EXPECT_THAT(run.lines, ::testing::Contains(kRightsOk));
      EXPECT_THAT(run.lines, ::testing::Contains("ok   webhook: test message posted to https://127.0.0.1: [DISCORD] "
                                                 "Webhook sent successfully (status 204)"));
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST(EndToEndCheckCommandLineTest, UnknownTimeZoneIsAWarningOfTheConfigurationStep) {
  ServiceSetup setup("", "");
  setup.time_zone = "Nowhere/Atlantis";
  // The named file does not exist, so the run ends in the configuration step and needs neither
  // database nor webhook. The zone's warning stands before the failure, so it is not lost when the
  // file cannot be read.
  const CheckRun run = RunCheck(setup, {"--config", "missing.yaml"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                "warn configuration: TZ=Nowhere/Atlantis names no time zone this system knows; times are UTC",
                "FAIL configuration: read config file: open missing.yaml: no such file or directory"}));
}

TEST(EndToEndCheckCommandLineTest, HostileServerVersionIsShownEscaped) {
  // Terminal controls, a line feed, a C1 control, a line separator and a
  // byte that is no UTF-8, as a hostile server may report its version.
  testing::FakeMysqlServer server(testing::FakeMysqlServer::Script::kAnyLoginReportsVersion, "",
                                  "8.0.99\x1b]0;owned\x07\n\xC2\x9B" "31m\xE2\x80\xA8\xFF-fake");
  ASSERT_TRUE(server.ok());
  const DatabaseSettings settings{"127.0.0.1", server.port(), "monitor", "pw-not-shown", "bindagents"};
  const CheckRun run = RunCheck(ServiceSetup(ServiceConfig(settings, kUnusedWebhook, ""), ""), {});
  EXPECT_EQ(run.exit_code, 1);  // the fake serves no query
  EXPECT_THAT(run.lines, ::testing::Contains(fmt::format(
                             "ok   database: connected to 127.0.0.1:{} as monitor, database bindagents; server "
                             "8.0.99\\x1b]0;owned\\x07\\n\\u009b31m\\u2028\\xff-fake",
                             server.port())))
      << run.out;
  // A line feed let through from the version would begin a line without one of the three verdicts,
  // so this also catches a forged or broken line.
  for (const std::string& line : run.lines) {
    EXPECT_TRUE(line.starts_with("ok   ") || line.starts_with("warn ") || line.starts_with("FAIL ")) << line;
  }
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST(EndToEndCheckCommandLineTest, VersionAndUsageErrors) {
  ServiceSetup setup("", "");
  const CheckRun version = RunCheck(setup, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "bind-agent-monitor-check " + testing::RequiredEnv("BAM_VERSION") + "\n");

  // The first is shaped like a time but has an hour out of range; the second is an option the
  // command does not know.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--at", "25:00"}, {"--frobnicate"}}) {
    const CheckRun usage = RunCheck(setup, args);
    // Exit code 2 sets a wrong command line apart from a check that failed, which gives 1. The
    // usage text goes to standard error, so standard output stays empty for whatever reads the
    // report.
    EXPECT_EQ(usage.exit_code, 2) << args[0];
    EXPECT_EQ(usage.out, "");
    EXPECT_THAT(usage.err, HasSubstr("usage: bind-agent-monitor-check [--config FILE | --instance NAME] [--send-test] "
                                     "[--at HH:MM] [--version]\n"));
  }
}

}  // namespace
}  // namespace bam
