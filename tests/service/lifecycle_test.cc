// The service binary run as a child process: start-up failures and
// warnings, the stop on SIGINT and SIGTERM, signals that arrive before the
// service subscribes, a start with the standard descriptors closed, and the
// outside texts of a check as its records show them.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/e2e_fixtures.h"
#include "support/e2e_service.h"
#include "support/notify_listener.h"
#include "support/subprocess.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"
#include "support/test_env.h"
#include "support/log_records.h"

namespace bam {
namespace {

using testing::kBanner;
using testing::kRunning;

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using testing::ScratchDir;
using testing::Subprocess;
using testing::SubprocessOptions;

SubprocessOptions ServiceIn(const ScratchDir& dir) {
  SubprocessOptions options;
  options.binary = testing::RequiredEnv("BAM_BINARY");
  options.cwd = dir.path();
  options.env = {"TZ=UTC"};
  return options;
}

TEST(LifecycleTest, MissingConfigIsFatalAfterTheBanner) {
  ScratchDir dir;
  Subprocess service(ServiceIn(dir));
  ASSERT_TRUE(service.Wait(10s));
  EXPECT_TRUE(service.exited());
  EXPECT_EQ(service.exit_code(), 1);
  const std::vector<std::string> records = service.Messages();
  ASSERT_EQ(records.size(), 2u) << service.Stderr();
  EXPECT_EQ(records[0], kBanner);
  EXPECT_EQ(records[1], "[ERROR] Failed to load config: read config file: open config.yaml: no such file or directory");
}

TEST(LifecycleTest, ConfigThatIsADirectoryIsFatal) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/config.yaml").c_str(), 0700), 0);
  Subprocess service(ServiceIn(dir));
  ASSERT_TRUE(service.Wait(10s));
  EXPECT_EQ(service.exit_code(), 1);
  const std::vector<std::string> records = service.Messages();
  ASSERT_EQ(records.size(), 2u) << service.Stderr();
  EXPECT_EQ(records[1].rfind("[ERROR] Failed to load config: read config file: ", 0), 0u) << records[1];
}

TEST(LifecycleTest, ParseErrorNamesItsLine) {
  ScratchDir dir;
  dir.Write("config.yaml", "database:\n  host: 127.0.0.1\n  port: \"3306\"\n");
  Subprocess service(ServiceIn(dir));
  ASSERT_TRUE(service.Wait(10s));
  EXPECT_EQ(service.exit_code(), 1);
  const std::vector<std::string> records = service.Messages();
  ASSERT_EQ(records.size(), 2u) << service.Stderr();
  EXPECT_EQ(records[1].rfind("[ERROR] Failed to load config: parse config: ", 0), 0u) << records[1];
  EXPECT_NE(records[1].find("line 3"), std::string::npos) << records[1];
}

TEST(LifecycleTest, ConfigLargerThanOneMebibyteIsFatal) {
  // A file one byte over the limit, and a device without end.
  for (const bool device : {false, true}) {
    SCOPED_TRACE(device ? "/dev/zero" : "large file");
    ScratchDir dir;
    if (device) {
      ASSERT_EQ(::symlink("/dev/zero", (dir.path() + "/config.yaml").c_str()), 0);
    } else {
      dir.Write("config.yaml", std::string(1024 * 1024 + 1, '#'));
    }
    Subprocess service(ServiceIn(dir));
    ASSERT_TRUE(service.Wait(10s));
    EXPECT_TRUE(service.exited());
    EXPECT_EQ(service.exit_code(), 1);
    EXPECT_EQ(service.Messages(),
              (std::vector<std::string>{kBanner, "[ERROR] Failed to load config: read config file: file is larger than 1 MiB"}));
  }
}

TEST(LifecycleTest, StandardErrorWithoutReaderIsNoFatalSignal) {
  // Every record's write fails; the start-up failure still ends in its own
  // exit status, not in SIGPIPE at the first record.
  ScratchDir dir;
  SubprocessOptions options = ServiceIn(dir);
  options.stderr_unread = true;
  Subprocess service(options);
  ASSERT_TRUE(service.Wait(10s));
  EXPECT_TRUE(service.exited());
  EXPECT_FALSE(service.signaled()) << "signal " << service.term_signal();
  EXPECT_EQ(service.exit_code(), 1);
}

// A config.yaml for a scratch database without reset times: the service
// starts, schedules nothing and idles.
void WriteIdleConfig(const ScratchDir& dir, const testing::TestDatabase& database) {
  const DatabaseSettings s = database.Settings();
  dir.Write("config.yaml", fmt::format("database:\n  host: {}\n  port: {}\n  user: {}\n  password: \"{}\"\n"
                                       "  name: {}\n",
                                       s.Host, s.Port, s.User, s.Password, s.Name));
}

const std::vector<std::string> kIdleRun = {
    kBanner,
    "[SERVICE] Database connected successfully",
    "[SETUP] ========== Setting up dynamic schedules ==========",
    "[SETUP] No daily_reset_at times found in database",
    "[SETUP] Service will wait for data...",
    "[SERVICE] All schedules configured successfully",
    "[SERVICE] To update schedules, restart the service",
    kRunning,
    "[SERVICE] Shutting down gracefully...",
    "[SERVICE] Service stopped.",
};

TEST(LifecycleTest, StopSignalsEndTheIdleServiceWithStatusZero) {
  // The first stop signal starts the stop; any further one changes nothing.
  const std::vector<std::vector<int>> sequences = {{SIGTERM}, {SIGINT}, {SIGINT, SIGINT, SIGTERM}};
  for (const std::vector<int>& signals : sequences) {
    SCOPED_TRACE(::testing::PrintToString(signals));
    testing::TestDatabase database;
    ASSERT_TRUE(database.ok());
    ScratchDir dir;
    WriteIdleConfig(dir, database);
    Subprocess service(ServiceIn(dir));
    ASSERT_TRUE(service.WaitForOutput(kRunning, 20s)) << service.Stderr();
    for (int signo : signals) service.Signal(signo);
    ASSERT_TRUE(service.Wait(20s));
    EXPECT_TRUE(service.exited());
    EXPECT_EQ(service.exit_code(), 0);
    EXPECT_EQ(service.Messages(), kIdleRun);
  }
}

TEST(LifecycleTest, SignalBeforeSubscribingKillsTheProcess) {
  // A FIFO as config.yaml holds the service in its configuration step, before
  // it subscribes to the stop signals.
  for (int signo : {SIGTERM, SIGINT}) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir.path() + "/config.yaml").c_str(), 0600), 0);
    Subprocess service(ServiceIn(dir));
    ASSERT_TRUE(service.WaitForOutput(kBanner, 10s));
    service.Signal(signo);
    ASSERT_TRUE(service.Wait(10s));
    EXPECT_TRUE(service.signaled());
    EXPECT_EQ(service.term_signal(), signo);
    EXPECT_EQ(service.Stderr().find("Shutting down"), std::string::npos);
  }
}

TEST(LifecycleTest, UnknownTimeZoneIsAWarningRightAfterTheBanner) {
  ScratchDir dir;
  SubprocessOptions options = ServiceIn(dir);
  options.env = {"TZ=Europe/Berln"};
  Subprocess service(options);
  ASSERT_TRUE(service.Wait(10s));
  EXPECT_EQ(service.exit_code(), 1);
  EXPECT_EQ(service.Messages(),
            (std::vector<std::string>{
                kBanner, "[WARN] TZ=Europe/Berln names no time zone this system knows; times are UTC",
                "[ERROR] Failed to load config: read config file: open config.yaml: no such file or directory"}));
}

TEST(LifecycleTest, SenderNameThatDiscordRefusesIsAWarningOnceTheConfigurationIsLoaded) {
  struct SenderCase {
    const char* name;
    std::string yaml;     // the discord section's username line, if any
    std::string warning;  // empty: none
  };
  const SenderCase cases[] = {
      {"default", "", ""},
      {"accepted", "  username: Zelvora Agents Monitor\n", ""},
      {"reserved word", "  username: Discord Alerts\n",
       "[WARN] Discord will refuse the sender name \"Discord Alerts\" (it contains \"discord\"): every alert would fail"},
      {"blank", "  username: \"  \"\n",
       "[WARN] Discord will refuse the sender name \"  \" (it is empty after trimming): every alert would fail"},
      {"too long", "  username: " + std::string(81, 'a') + "\n",
       "[WARN] Discord will refuse the sender name \"" + std::string(81, 'a') +
           "\" (it is longer than 80 characters): every alert would fail"},
      // Sent unchanged, shown escaped.
      {"controls", "  username: \"\\e[31mClyde\\N\"\n",
       "[WARN] Discord will refuse the sender name \"\\x1b[31mClyde\\u0085\" (it contains \"clyde\"): every alert "
       "would fail"},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Port 0: start-up ends at the database step, right after the warning.
    dir.Write("config.yaml", "database:\n  port: 0\ndiscord:\n" + c.yaml);
    Subprocess service(ServiceIn(dir));
    ASSERT_TRUE(service.Wait(10s));
    EXPECT_EQ(service.exit_code(), 1);
    std::vector<std::string> expected = {kBanner};
    if (!c.warning.empty()) expected.push_back(c.warning);
    expected.push_back("[ERROR] Failed to connect to database: dial tcp :0: invalid port");
    EXPECT_EQ(service.Messages(), expected);
  }
}

// Waits for the service's readiness, then for the status after its first
// check, `until_check` at most, which must be `status`; then stops the
// service and waits for its orderly end.
void ExpectCheckThenStop(testing::ServiceProcess& service, testing::NotifyListener& manager,
                         std::chrono::seconds until_check, const std::string& status) {
  const std::optional<std::string> ready = manager.Receive(until_check);
  ASSERT_TRUE(ready) << service.process().Stderr();
  EXPECT_TRUE(ready->starts_with("READY=1\n")) << *ready;
  EXPECT_EQ(manager.Receive(until_check + 45s), "STATUS=" + status) << service.process().Stderr();
  service.process().Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(10s), "STOPPING=1");
  ASSERT_TRUE(service.process().Wait(30s));
  EXPECT_TRUE(service.process().exited());
  EXPECT_EQ(service.process().exit_code(), 0);
}

// The service on a private database holding one stuck record (id 901 of
// service 1), posting to the TLS receiver; the service manager's socket
// tells when it runs and how its checks went.
class ServiceWithACheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(testing::InsertNames(db));
  }

  void InsertStuckRecord(WallTime reset_at) {
    ASSERT_TRUE(testing::InsertAgents(db, {testing::AgentRow{901, 1, 1, "1", 4,
                                                             testing::Quote(testing::SqlDateTime(reset_at))}}));
  }

  testing::ServiceSetup Setup(const std::string& hook_path, const testing::NotifyListener& manager) const {
    testing::ServiceSetup setup(testing::ServiceConfig(db.Settings(), receiver.Url(hook_path), ""), certs.ca_file());
    setup.env.push_back("NOTIFY_SOCKET=" + manager.path());
    return setup;
  }

  const std::chrono::seconds lead = testing::ServiceIsWrapped() ? 60s : 10s;  // from start to the first check
  testing::TestDatabase db;
  testing::TestCertificates certs;
  testing::TlsReceiver receiver{certs};
};

TEST_F(ServiceWithACheckTest, ClosedStandardDescriptorsLeaveTheDatabaseProtocolClean) {
  // Started without 2 (or without any of 0, 1, 2), the service's first
  // socket would take the number and its records would go into the
  // database connection; they go to /dev/null instead. On the real clock:
  // libfaketime would take the free numbers itself. Both run at once, for
  // the check of the next minute.
  const WallTime check_at = testing::NextMinuteBoundary(lead);
  InsertStuckRecord(check_at - minutes(4) + 15s);
  struct Run {
    std::string closing;
    std::string hook_path;
    testing::NotifyListener manager;
    std::unique_ptr<testing::ServiceProcess> service;
  };
  Run runs[] = {{"2>&-", "/api/webhooks/1019/closed-2", {}, nullptr},
                {"0<&- 1>&- 2>&-", "/api/webhooks/1019/closed-all", {}, nullptr}};
  for (Run& run : runs) {
    ASSERT_TRUE(run.manager.ok());
    testing::ServiceSetup setup = Setup(run.hook_path, run.manager);
    setup.prefix = {"/bin/sh", "-c", "exec \"$@\" " + run.closing, "sh"};
    run.service = std::make_unique<testing::ServiceProcess>(setup);
  }
  const auto until_check =
      std::chrono::ceil<std::chrono::seconds>(check_at - std::chrono::system_clock::now()) + 5s;
  const std::string status = "last check " + testing::HourMinute(check_at) +
                             " UTC (First Check): 1 stuck, 1/1 alerts sent; next check " +
                             testing::HourMinute(check_at + minutes(4)) + " UTC";
  for (Run& run : runs) {
    SCOPED_TRACE(run.closing);
    ExpectCheckThenStop(*run.service, run.manager, until_check, status);
    EXPECT_EQ(run.service->process().Stderr(), "");
    std::vector<std::string> bodies;
    for (const testing::ReceivedRequest& r : receiver.Requests()) {
      if (r.target == run.hook_path) bodies.push_back(r.body);
    }
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("**Service:** Pulsa \\u0026 Data\\n**Account:** SN-0001"), std::string::npos) << bodies[0];
  }
}

TEST_F(ServiceWithACheckTest, OutsideTextIsEscapedInTheRecordsAndTheJsonBodyKeepsItsOwnRule) {
  // Reset at 10:00:15 of yesterday; a fake wall clock reaches its first
  // check, 10:04, `lead` after the start.
  const WallTime day = std::chrono::floor<days>(std::chrono::system_clock::now()) - days(1);
  InsertStuckRecord(day + hours(10) + 15s);
  // A stored name with a C1 control (CSI), a line separator and bytes that
  // are no UTF-8, in a column of raw bytes such as another system may keep.
  ASSERT_TRUE(db.Exec("ALTER TABLE services MODIFY name VARBINARY(255) NULL; "
                      "UPDATE services SET name = X'50756C736120C29B33316DE280A8FFC3' WHERE id = 1"));
  // Discord refuses it with a reply holding a C1 control (NEL) and a
  // paragraph separator, whose first 4096 bytes end inside a character.
  const std::string reply = "{\"message\": \"no\xC2\x85" "at\xE2\x80\xA9" "all\", \"pad\": \"";
  const std::string body = reply + std::string(4095 - reply.size(), 'x') + "\xC3\xBC\"}";
  receiver.SetReply(testing::Reply::Status(400, body));
  testing::NotifyListener manager;
  ASSERT_TRUE(manager.ok());
  testing::ServiceSetup setup = Setup("/api/webhooks/1019/escapes", manager);
  const std::vector<std::string> clock = testing::FakeClockEnv(testing::SqlDateTime(day + hours(10) + minutes(4) - lead), 1);
  setup.env.insert(setup.env.end(), clock.begin(), clock.end());
  testing::ServiceProcess service(setup);
  ExpectCheckThenStop(service, manager, lead,
                      "last check 10:04 UTC (First Check): 1 stuck, 0/1 alerts sent; next check 10:08 UTC");

  const std::string shown_reply =
      "{\"message\": \"no\\u0085at\\u2029all\", \"pad\": \"" + std::string(4095 - reply.size(), 'x') + "\\xc3";
  const std::vector<std::string> escaped = {
      "[DISCORD] Sending alert for bind_agent_id=901 (Pulsa \\u009b31m\\u2028\\xff\\xc3, status=4, reset_time=10:00)",
      "[ERROR] Discord webhook failed: discord API error: status 400: " + shown_reply,
      "[ERROR] Failed Discord alert for bind_agent_id=901: discord API error: status 400: " + shown_reply,
  };
  EXPECT_THAT(service.Records(), ::testing::IsSupersetOf(escaped)) << service.process().Stderr();
  // The JSON body as ever: the C1 control as it is, the separator and the
  // invalid bytes by JSON's escapes.
  ASSERT_EQ(receiver.RequestCount(), 1u);
  EXPECT_NE(receiver.Requests()[0].body.find("**Service:** Pulsa \xC2\x9B" "31m\\u2028\\ufffd\\ufffd\\n**Account:**"),
            std::string::npos)
      << receiver.Requests()[0].body;
}

}  // namespace
}  // namespace bam
