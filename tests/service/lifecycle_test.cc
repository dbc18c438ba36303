// The service binary run as a child process: start-up failures, the stop on
// SIGINT and SIGTERM, and signals that arrive before the service subscribes.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/test_database.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
using testing::Subprocess;
using testing::SubprocessOptions;

const char kBanner[] = "[SERVICE] Starting Bind Agent Status Monitor (Dynamic Scheduling)...";
const char kRunning[] = "[SERVICE] Service is running. Press Ctrl+C to stop.";

SubprocessOptions ServiceIn(const ScratchDir& dir) {
  SubprocessOptions options;
  options.binary = std::getenv("BAM_BINARY");
  options.cwd = dir.path();
  options.env = {"TZ=UTC"};
  return options;
}

TEST(Lifecycle, MissingConfigIsFatalAfterTheBanner) {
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

TEST(Lifecycle, ConfigThatIsADirectoryIsFatal) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/config.yaml").c_str(), 0700), 0);
  Subprocess service(ServiceIn(dir));
  ASSERT_TRUE(service.Wait(10s));
  EXPECT_EQ(service.exit_code(), 1);
  const std::vector<std::string> records = service.Messages();
  ASSERT_EQ(records.size(), 2u) << service.Stderr();
  EXPECT_EQ(records[1].rfind("[ERROR] Failed to load config: read config file: ", 0), 0u) << records[1];
}

TEST(Lifecycle, ParseErrorNamesItsLine) {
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

TEST(Lifecycle, ConfigLargerThanOneMebibyteIsFatal) {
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

TEST(Lifecycle, StandardErrorWithoutReaderIsNoFatalSignal) {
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

TEST(Lifecycle, StopSignalsEndTheIdleServiceWithStatusZero) {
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

TEST(Lifecycle, SignalBeforeSubscribingKillsTheProcess) {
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

}  // namespace
}  // namespace bam
