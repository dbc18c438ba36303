// The sequence of one check among several instances, on a lock server in
// memory: for each situation, what it ran, its records, the lock
// statements in order and the time it took on the clock.
#include "ha/guarded_check.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_lock_server.h"
#include "support/log_capture.h"
#include "support/stepping_clock.h"

namespace bam {
namespace {

// Drives RunGuardedCheck through a table of situations, each with its own fake lock server,
// stepping clock, log and stop. Hooks on the fake play the other instances: a fault hook fails one
// call, and a wait script decides what happens while the code waits for `run`. The callback passed
// as the check plays the work itself, moving the clock and waiting for heartbeats. Afterwards the
// returned part, elapsed time, log records, call journal and remaining lock holders must all match
// the row exactly. A second test stops a hold in progress from another thread.
constexpr LockedCheck kFirst{"First Check", 4};

// Sessions of `fake`; a failed open begins `stop`, where one is given, as a
// SIGTERM during a lock outage would.
class StopOnFailedOpen final : public LockSessions {
 public:
  // A null `stop` leaves failed opens as plain failures, so the same wrapper serves the cases that
  // only retry.
  StopOnFailedOpen(LockSessions& fake, StopDeadline* stop, Clock& clock) : fake_(fake), stop_(stop), clock_(clock) {}
  Error Open(std::unique_ptr<LockSession>* out) override {
    Error err = fake_.Open(out);
    // The stop begins before the error goes back to the caller, which therefore sees it already on
    // the first failure. That is why the stop case expects a single "open failed" and no time
    // passed, while the same outage without a stop makes ten tries over 30 s.
    if (err && stop_ != nullptr) stop_->Begin(clock_.MonotonicNow());
    return err;
  }

 private:
  LockSessions& fake_;
  StopDeadline* stop_;
  Clock& clock_;
};

using namespace std::chrono_literals;
using testing::FakeLockServer;
using testing::LogCapture;
using testing::LostConnection;
using testing::SteppingClock;
using testing::UtcAt;

constexpr std::string_view kGroup = "3f2a9c1b7d4e";
// Both names are spelled out instead of built with the code's own helper, so a change in how
// group, time and check form a name shows up here. The time in them is 04:00, the due time 04:04
// less the 4 minutes of kFirst, and it is also the reset_at in the records.
const std::string kRun = "bam:3f2a9c1b7d4e:20260101t0400z:4:run";
const std::string kDone = "bam:3f2a9c1b7d4e:20260101t0400z:4:done";
// Differs from the ids of the sessions opened in these tests, which start at 42, so a record or
// holder showing 17 can only mean the other instance.
constexpr int64_t kPeer = 17;

// What happens on the server while this instance waits for `run`.
enum class DuringWait {
  // A wait in such a case fails the test.
  kNothing,
  kHolderDies,       // the holder's session ends without done
  kHolderCompletes,  // the holder takes done, then lets run go
  kHolderOutlasts,   // the holder keeps run past the wait
  kStop,             // SIGTERM
  kServerRestarts,   // every session ends; the wait answers NULL
};

// One row of the table: the situation first, then the expected outcome. Rows use designated
// initializers, which must follow the order of declaration, so moving a field breaks rows that
// name it. A field left out keeps its default: no holders, no failures and a check that completes
// at once.
struct SequenceCase {
  std::string name{};
  std::optional<int64_t> run_holder{};
  std::optional<int64_t> done_holder{};
  DuringWait during_wait = DuringWait::kNothing;
  int failing_opens = 0;       // -1: no session at all
  bool stop_at_open = false;   // the stop begins when an open fails
  // Written without the session number, as in "GET_LOCK run 0", although the journal shows the
  // same call as "42 GET_LOCK run 0".
  std::string failing_call{};  // this call of session 42 fails once
  Error failure{};             // with this error
  // An interval is 10 s, a third of the 30 s session timeout, so 3 beats make a check of 30 s.
  int check_beats = 0;         // the check lasts this many heartbeat intervals
  bool peer_completes = false;  // meanwhile another instance takes done
  bool complete = true;
  bool refused = false;
  // Expected.
  HaPart part = HaPart::kRan;
  bool ran = false;
  // Time on the stepping clock, compared exactly. It adds up waiting, back-off, check and hold:
  // the server restart takes 1 min of waiting, 500 ms of back-off and 5 min of hold.
  std::chrono::milliseconds took{};
  std::optional<int64_t> run_after{};  // the holders left behind
  std::optional<int64_t> done_after{};
  std::vector<std::string> records{};
  std::vector<std::string> journal{};
};

// The table test takes only `due` and `settings` from here and builds the rest anew for each row;
// the clock, log, stop and server members serve the test of the interrupted hold.
class GuardedCheckTest : public ::testing::Test {
 protected:
  HaContext Context(bool refused) {
    return HaContext{clock, log.logger(), settings, stop, server, std::string(kGroup), refused};
  }

  // Members are initialized in order of declaration: the clock starts at `due` and the log reads
  // the clock, so these three must stay in this order. With the 15 min wait, 04:04 gives the
  // 04:19:00 in the waiting records.
  const WallTime due = UtcAt(2026, 1, 1, 4, 4, 0);
  SteppingClock clock{due};
  LogCapture log{clock};
  // Left at its defaults, on which the expected times and timeouts rest; changing a default means
  // reworking the table.
  const HaSettings settings;  // wait 15m, hold 5m, session timeout 30s
  StopDeadline stop;
  FakeLockServer server;
};

TEST_F(GuardedCheckTest, OutcomeOfEverySituation) {
  const std::string waiting =
      "[HA] First Check for reset_at=04:00: waiting for connection 17, which is running it, until 04:19:00 UTC";
  const std::string running = "[HA] First Check for reset_at=04:00: running as connection 42";
  const std::string completed = "[HA] First Check for reset_at=04:00: completed, holding done for 5m0s";
  // `done` is looked up first, so a finished check is skipped without touching `run`. The timeout
  // of 0 makes the first try for `run` return at once.
  const std::vector<std::string> take_run = {"42 open", "42 IS_USED_LOCK done", "42 GET_LOCK run 0"};
  // When `run` is busy, its holder is looked up for the record before the real wait. That wait
  // gets all the time left: 15 min, or 900000 ms, as the clock still stands at `due`.
  const std::vector<std::string> wait_run = {"42 open", "42 IS_USED_LOCK done", "42 GET_LOCK run 0",
                                             "42 IS_USED_LOCK run", "42 GET_LOCK run 900000"};
  // Takes `a` by value, so the shared call lists stay unchanged from row to row.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // `done` is looked up again once `run` is held, because the previous holder may have completed
  // in between. After the check, `done` is taken before `run` is released; in the reverse order a
  // standby could find both free and run the check again. The 330 is the hold of 300 s plus the
  // session timeout of 30 s, which keeps the server from dropping the idle session during the
  // hold.
  const std::vector<std::string> finish = {"42 IS_USED_LOCK done", "42 GET_LOCK done 0", "42 WAIT_TIMEOUT 330", "42 RELEASE_LOCK run",
                                           "42 RELEASE_LOCK done", "42 close"};
  std::vector<std::string> every_open_failed(10, "open failed");

  const std::vector<SequenceCase> cases = {
      {.name = "done held: skipped",
       .done_holder = kPeer,
       .part = HaPart::kSkipped,
       .ran = false,
       .took = 0s,
       .done_after = kPeer,
       .records = {"[HA] First Check for reset_at=04:00: skipped, completed by connection 17"},
       .journal = {"42 open", "42 IS_USED_LOCK done", "42 close"}},
      {.name = "run free: runs, takes done before run goes, holds done",
       .part = HaPart::kRan,
       .ran = true,
       .took = 5min,
       .records = {running, completed},
       .journal = join(take_run, finish)},
      {.name = "run held, its holder dies: takes over",
       .run_holder = kPeer,
       .during_wait = DuringWait::kHolderDies,
       .part = HaPart::kTookOver,
       .ran = true,
       .took = 2min + 5min,
       .records = {waiting, "[HA] First Check for reset_at=04:00: taking over from connection 17 as connection 42",
                   completed},
       .journal = join(wait_run, finish)},
      {.name = "run held, its holder completes: skipped",
       .run_holder = kPeer,
       .during_wait = DuringWait::kHolderCompletes,
       .part = HaPart::kSkipped,
       .ran = false,
       .took = 2min,
       .done_after = kPeer,
       .records = {waiting, "[HA] First Check for reset_at=04:00: skipped, completed by connection 17"},
       .journal = join(wait_run, {"42 IS_USED_LOCK done", "42 RELEASE_LOCK run", "42 close"})},
      {.name = "run held past the wait: gives up",
       .run_holder = kPeer,
       .during_wait = DuringWait::kHolderOutlasts,
       .part = HaPart::kGaveUp,
       .ran = false,
       .took = 15min,
       .run_after = kPeer,
       .records = {waiting,
                   "[HA] \u26a0\ufe0f First Check for reset_at=04:00: gave up after waiting until 04:19:00 UTC for "
                   "connection 17; not run here"},
       .journal = join(wait_run, {"42 close"})},
      {.name = "stop while waiting: not run, the wait ends at once",
       .run_holder = kPeer,
       .during_wait = DuringWait::kStop,
       .part = HaPart::kStopped,
       .ran = false,
       .took = 0s,
       .run_after = kPeer,
       .records = {waiting,
                   "[HA] First Check for reset_at=04:00: stopping, not run here (connection 17 is running it)"},
       .journal = join(wait_run, {"42 interrupt", "42 close"})},
      {.name = "the wait ends in NULL as the server restarts: a new session takes over",
       .run_holder = kPeer,
       .during_wait = DuringWait::kServerRestarts,
       .part = HaPart::kTookOver,
       .ran = true,
       .took = 1min + 500ms + 5min,
       .records = {waiting, "[HA] First Check for reset_at=04:00: taking over from connection 17 as connection 43",
                   "[HA] First Check for reset_at=04:00: completed, holding done for 5m0s"},
       .journal = join(wait_run, {"42 close", "43 open", "43 IS_USED_LOCK done", "43 GET_LOCK run 0",
                                  "43 IS_USED_LOCK done", "43 GET_LOCK done 0", "43 WAIT_TIMEOUT 330", "43 RELEASE_LOCK run",
                                  "43 RELEASE_LOCK done", "43 close"})},
      {.name = "incomplete check: run released without done",
       .complete = false,
       .part = HaPart::kRan,
       .ran = true,
       .took = 0s,
       .records = {running, "[HA] First Check for reset_at=04:00: incomplete, released to a standby"},
       .journal = join(take_run, {"42 IS_USED_LOCK done", "42 RELEASE_LOCK run", "42 close"})},
      {.name = "long check: a heartbeat every third of the session timeout",
       .check_beats = 3,
       .part = HaPart::kRan,
       .ran = true,
       .took = 30s + 5min,
       .records = {running, completed},
       .journal = join(join(take_run, {"42 IS_USED_LOCK done", "42 IS_OWNED run", "42 IS_OWNED run",
                                       "42 IS_OWNED run"}),
                       {"42 GET_LOCK done 0", "42 WAIT_TIMEOUT 330", "42 RELEASE_LOCK run", "42 RELEASE_LOCK done", "42 close"})},
      {.name = "lock lost mid-check: the check goes on, no done",
       .failing_call = "IS_OWNED run",
       .failure = LostConnection(),
       .check_beats = 1,
       .part = HaPart::kRan,
       .ran = true,
       .took = 10s,
       .records = {running,
                   "[HA] \u26a0\ufe0f First Check for reset_at=04:00: lock lost (invalid connection); a standby may "
                   "send this check's alerts again"},
       .journal = join(take_run, {"42 IS_USED_LOCK done", "42 IS_OWNED run", "42 close"})},
      {.name = "done taken by another instance during the check: run let go",
       .peer_completes = true,
       .part = HaPart::kRan,
       .ran = true,
       .took = 0s,
       .done_after = 23,
       .records = {running, "[HA] First Check for reset_at=04:00: completed; done is already held by connection 23"},
       .journal = join(take_run, {"42 IS_USED_LOCK done", "42 GET_LOCK done 0", "42 IS_USED_LOCK done",
                                  "42 RELEASE_LOCK run", "42 close"})},
      {.name = "GET_LOCK refused once: a new session after a short back-off",
       .failing_call = "GET_LOCK run 0",
       .failure = Error::New("Error 1969 (70100): Query execution was interrupted", ErrorCode::kServer),
       .part = HaPart::kRan,
       .ran = true,
       .took = 500ms + 5min,
       .records = {"[HA] First Check for reset_at=04:00: running as connection 43", completed},
       .journal = {"42 open", "42 IS_USED_LOCK done", "42 GET_LOCK run 0", "42 close", "43 open",
                   "43 IS_USED_LOCK done", "43 GET_LOCK run 0", "43 IS_USED_LOCK done", "43 GET_LOCK done 0", "43 WAIT_TIMEOUT 330",
                   "43 RELEASE_LOCK run", "43 RELEASE_LOCK done", "43 close"}},
      {.name = "no lock session at all: unguarded after the session timeout",
       .failing_opens = -1,
       .part = HaPart::kUnguarded,
       .ran = true,
       .took = 30s,
       .records = {"[HA] \u26a0\ufe0f First Check for reset_at=04:00: no lock session to be had (dial tcp "
                   "127.0.0.1:3306: connect: connection refused); running unguarded"},
       .journal = every_open_failed},
      {.name = "stop while no session can be had: unguarded at once",
       .failing_opens = -1,
       .stop_at_open = true,
       .part = HaPart::kUnguarded,
       .ran = true,
       .took = 0s,
       .records = {"[HA] \u26a0\ufe0f First Check for reset_at=04:00: no lock session to be had (dial tcp "
                   "127.0.0.1:3306: connect: connection refused); running unguarded"},
       .journal = {"open failed"}},
      {.name = "lock functions refused at start-up: unguarded, no session",
       .refused = true,
       .part = HaPart::kUnguarded,
       .ran = true,
       .took = 0s,
       .records = {"[HA] First Check for reset_at=04:00: running unguarded (the lock server refuses its lock "
                   "functions)"},
       .journal = {}},
  };

  // Everything that keeps state is created anew for each row, so session ids start at 42 again and
  // no lock, record or stop carries over.
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    SteppingClock case_clock(due);
    LogCapture case_log(case_clock);
    StopDeadline case_stop;
    FakeLockServer fake;
    if (c.run_holder) fake.SetHolder(kRun, *c.run_holder);
    if (c.done_holder) fake.SetHolder(kDone, *c.done_holder);
    fake.SetFailingOpens(c.failing_opens);
    // Atomic because heartbeats go out while the check's callback is blocked waiting for them, so
    // the fault hook can be called from more than one thread.
    std::atomic<bool> failed_once{false};
    fake.SetFault([&](int64_t id, const std::string& call) {
      // An empty Error lets the call go through. The fault hits session 42 once only, so a retry
      // on session 43 succeeds.
      if (id != 42 || call != c.failing_call || failed_once) return Error();
      failed_once = true;
      return c.failure;
    });
    // Stands in for the blocking GET_LOCK on `run`: it moves the clock by the time the wait should
    // take, changes the holders, and then gives the answer. The answer travels through the
    // pointer, apart from the returned Error, so a NULL from the server is not a failed call.
    fake.SetWaitScript([&](int64_t, const std::string& name, std::chrono::milliseconds timeout, LockAnswer* answer) {
      EXPECT_EQ(name, kRun);
      switch (c.during_wait) {
        case DuringWait::kHolderDies:
          case_clock.Advance(2min);
          fake.Release(kRun);
          *answer = LockAnswer::kTaken;
          break;
        case DuringWait::kHolderCompletes:
          case_clock.Advance(2min);
          // `done` is set before `run` is released, as a real holder does it. The wait still ends
          // with `run` taken; only the second look at `done` turns this into a skip.
          fake.SetHolder(kDone, kPeer);
          fake.Release(kRun);
          *answer = LockAnswer::kTaken;
          break;
        case DuringWait::kHolderOutlasts:
          // Uses up the whole timeout, which brings the clock to 04:19. The peer keeps `run`, as
          // the expected holder afterwards shows.
          case_clock.Advance(timeout);
          *answer = LockAnswer::kBusy;
          break;
        case DuringWait::kStop:
          // The clock stays put, and the answer is the same as for a wait that ran out. Only the
          // stop that has begun makes the result kStopped instead of kGaveUp.
          case_stop.Begin(case_clock.MonotonicNow());
          *answer = LockAnswer::kBusy;
          break;
        case DuringWait::kServerRestarts:
          case_clock.Advance(1min);
          // With `run` free again, session 43 gets it at the first try. The part is still
          // kTookOver, since this instance had been waiting for connection 17.
          fake.Release(kRun);
          *answer = LockAnswer::kNull;
          break;
        case DuringWait::kNothing:
          ADD_FAILURE() << "an unexpected wait";
          *answer = LockAnswer::kBusy;
          break;
      }
      return Error();
    });
    StopOnFailedOpen sessions(fake, c.stop_at_open ? &case_stop : nullptr, case_clock);
    // The sessions come through the wrapper, while the holders, journal and hooks are those of the
    // fake behind it.
    const HaContext ctx{case_clock, case_log.logger(), settings, case_stop, sessions, std::string(kGroup), c.refused};
    bool ran = false;
    std::optional<HaPart> ran_as;
    const HaPart part = RunGuardedCheck(ctx, kFirst, due, [&](HaPart as) {
      ran = true;
      ran_as = as;
      // AwaitCalls is given the running total, so each advance of 10 s must bring its own
      // heartbeat before the next one. Advancing three times without waiting could let beats fall
      // together and change the journal.
      for (int beat = 1; beat <= c.check_beats; ++beat) {
        case_clock.Advance(10s);
        EXPECT_TRUE(fake.AwaitCalls("IS_OWNED run", beat)) << "no heartbeat " << beat;
      }
      // Set from inside the check, after the second look at `done`, so the conflict appears only
      // when this instance tries to take `done` itself. The id 23 sets this instance apart from
      // the peer 17.
      if (c.peer_completes) fake.SetHolder(kDone, 23);
      return c.complete;
    });
    EXPECT_EQ(part, c.part);
    EXPECT_EQ(ran, c.ran);
    if (ran) {
      EXPECT_EQ(ran_as, part) << "the check is told the part it runs as";
    }
    // Exact equality holds because no real time enters the clock.
    EXPECT_EQ(case_clock.Now() - due, c.took);
    EXPECT_EQ(case_log.Messages(), c.records);
    EXPECT_EQ(fake.Journal(), c.journal);
    // This instance never leaves a lock of its own behind.
    EXPECT_EQ(fake.Holder(kRun), c.run_after);
    EXPECT_EQ(fake.Holder(kDone), c.done_after);
  }
}

TEST_F(GuardedCheckTest, StopDuringTheHoldEndsItAtOnce) {
  // Without this the clock would step through the 5 min hold by itself, and the stop would have
  // nothing to interrupt.
  clock.SetStepping(false);
  std::jthread stopper([&] {
    // The hold begins once run is let go; then its wait is the only one.
    if (server.AwaitCalls("RELEASE_LOCK run", 1) && clock.AwaitWaiters(1)) stop.Begin(clock.MonotonicNow());
  });
  const HaPart part = RunGuardedCheck(Context(false), kFirst, due, [](HaPart) { return true; });
  EXPECT_EQ(part, HaPart::kRan);
  // The clock has not moved, so it was the stop and not the passing of 5 min that ended the hold.
  // The record below still names the full 5m0s.
  EXPECT_EQ(clock.Now(), due);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "[HA] First Check for reset_at=04:00: running as connection 42",
                                "[HA] First Check for reset_at=04:00: completed, holding done for 5m0s"}));
  const std::vector<std::string> journal = server.Journal();
  // Must be an ASSERT: with fewer than two entries, `end() - 2` below would point before the start
  // of the journal.
  ASSERT_GE(journal.size(), 2u);
  // Even when cut short, the hold ends by releasing `done` and then closing the session.
  EXPECT_EQ(std::vector<std::string>(journal.end() - 2, journal.end()),
            (std::vector<std::string>{"42 RELEASE_LOCK done", "42 close"}));
}

}  // namespace
}  // namespace bam
