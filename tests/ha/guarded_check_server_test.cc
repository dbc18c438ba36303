// Two instances running one check on the private MariaDB server's locks:
// the one that runs holds `run` while the other waits inside the server;
// a complete check makes the standby skip, an incomplete one hands it over.
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ha/guarded_check.h"
#include "ha/lock_names.h"
#include "support/log_capture.h"
#include "support/named_zone.h"
#include "support/test_database.h"

namespace bam {
namespace {

constexpr LockedCheck kFirst{"First Check", 4};

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestDatabase;

// Waits (up to 10 s) until a session of `user` waits for a lock inside the server.
bool AwaitLockWaitOf(TestDatabase& tdb, const std::string& user) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (!tdb.Query("SELECT 1 FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND USER = '" + user + "'")
             .empty()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(GuardedCheckServerTest, StandbyWaitsInsideTheServerThenSkipsOrTakesOver) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  const DatabaseSettings settings = tdb.Settings(tdb.OwnAccount());
  HaSettings ha;
  ha.Enabled = true;
  ha.Wait = 30s;
  ha.Hold = 1s;
  ha.SessionTimeout = 5s;
  struct Case {
    std::string what;
    bool first_complete;
    HaPart standby_part;
    std::string standby_record;  // its last, with N for the first one's connection
  };
  const Case cases[] = {
      {"complete: the standby skips", true, HaPart::kSkipped, "skipped, completed by connection N"},
      {"incomplete: the standby runs it", false, HaPart::kTookOver, "taking over from connection N as connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopDeadline stop;
    LogCapture first_log, standby_log;
    ServerLockSessions sessions(settings, SystemClock(), testing::UtcZone(), 5s);
    const HaContext first{SystemClock(), first_log.logger(), ha, stop, sessions, tdb.name(), false};
    const HaContext standby{SystemClock(), standby_log.logger(), ha, stop, sessions, tdb.name(), false};
    // Due now, so the standby's wait always has its 30 s.
    const WallTime due = SystemClock().Now();

    std::promise<void> first_running;
    bool standby_ran = false;
    std::future<HaPart> first_part = std::async(std::launch::async, [&] {
      return RunGuardedCheck(first, kFirst, due, [&](HaPart) {
        first_running.set_value();
        // Runs until the standby waits for it inside the server.
        EXPECT_TRUE(AwaitLockWaitOf(tdb, settings.User));
        return c.first_complete;
      });
    });
    ASSERT_EQ(first_running.get_future().wait_for(30s), std::future_status::ready);
    const HaPart standby_part = RunGuardedCheck(standby, kFirst, due, [&](HaPart) {
      standby_ran = true;
      return true;
    });
    EXPECT_EQ(first_part.get(), HaPart::kRan);
    EXPECT_EQ(standby_part, c.standby_part);
    EXPECT_EQ(standby_ran, c.standby_part == HaPart::kTookOver);

    const std::vector<std::string> records = first_log.Messages();
    ASSERT_FALSE(records.empty());
    std::smatch id;
    ASSERT_TRUE(std::regex_search(records[0], id, std::regex("running as connection (\\d+)$"))) << records[0];
    const std::vector<std::string> standby_records = standby_log.Messages();
    ASSERT_GE(standby_records.size(), 2u);
    EXPECT_THAT(standby_records[0], ::testing::HasSubstr("waiting for connection " + id[1].str() + ", which is "
                                                         "running it"));
    std::string expected = c.standby_record;
    expected.replace(expected.find('N'), 1, id[1].str());
    EXPECT_THAT(standby_records[1], ::testing::HasSubstr(expected));
  }
}

// The server drops a session that stays idle past its wait_timeout, locks
// and all: `done` must still be held when the hold is longer than that.
TEST(GuardedCheckServerTest, DoneStaysHeldForTheWholeHoldBeyondTheSessionTimeout) {
  TestDatabase tdb;  // its name is the lock group: the locks of tests run at once never meet
  ASSERT_TRUE(tdb.ok());
  const DatabaseSettings settings = tdb.Settings(tdb.OwnAccount());
  HaSettings ha;
  ha.Enabled = true;
  ha.Hold = 4s;
  ha.SessionTimeout = 1s;
  StopDeadline stop;
  LogCapture log;
  ServerLockSessions sessions(settings, SystemClock(), testing::UtcZone(), ha.SessionTimeout);
  const HaContext ctx{SystemClock(), log.logger(), ha, stop, sessions, tdb.name(), false};
  const WallTime due = SystemClock().Now();
  const std::string done = LockNamesFor(tdb.name(), kFirst, due).done;
  std::future<HaPart> part =
      std::async(std::launch::async, [&] { return RunGuardedCheck(ctx, kFirst, due, [](HaPart) { return true; }); });
  const auto held = [&] {
    const std::vector<TestDatabase::Row> rows = tdb.Query("SELECT IS_USED_LOCK('" + done + "')");
    return !rows.empty() && !rows[0].empty() && rows[0][0].has_value();
  };
  const auto started = std::chrono::steady_clock::now();
  while (!held() && std::chrono::steady_clock::now() < started + 10s) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(held()) << "done was never taken";
  std::this_thread::sleep_for(2500ms);  // well past the 1 s wait_timeout
  EXPECT_TRUE(held()) << "the server dropped the idle session before the hold ended";
  EXPECT_EQ(part.get(), HaPart::kRan);
  EXPECT_FALSE(held());
}

}  // namespace
}  // namespace bam
