/*
 * Checks a sleep that a stop can cut short. Before Begin a wait runs to its own end; Begin fixes a
 * bound, the given moment plus the 60 s of the fixture, and a wait that would outlast it returns
 * false. Sleeps run on a second thread while the test moves the clock by hand, so each test first
 * waits for the sleeper to arrive.
 */
#include "base/stop_deadline.h"

#include <gtest/gtest.h>

#include <future>

#include "support/manual_clock.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::UtcAt;

class StopDeadlineTest : public ::testing::Test {
 protected:
  // A sleep on its own thread until `d` from now, so the test can drive the clock.
  std::future<bool> SleepFor(std::chrono::nanoseconds d) {
    // Taken on the calling thread, so a later Advance cannot shift the target however late the new
    // thread starts.
    const MonoTime when = clock.MonotonicNow() + d;
    return std::async(std::launch::async, [this, when] { return deadline.SleepUntil(clock, when); });
  }

  ManualClock clock{UtcAt(2025, 1, 31, 10, 4, 0)};
  StopDeadline deadline{60s};
};

TEST_F(StopDeadlineTest, WaitRunsToItsEndWithoutAStop) {
  std::future<bool> sleep = SleepFor(10s);
  // Only once the sleeper waits on the clock do the advances below act on a wait under way.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(9s);
  // The 50 ms are real time, a chance for a wrong early wake-up to show; the manual clock stands
  // at 9 s of 10.
  EXPECT_EQ(sleep.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_TRUE(sleep.get());
  EXPECT_FALSE(deadline.Bound());
}

TEST_F(StopDeadlineTest, WaitUnderWayEndsAtTheBound) {
  std::future<bool> sleep = SleepFor(10min);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Begin names a moment 5 s ahead, so the bound lies 5 + 60 = 65 s from now: still waiting after
  // 64 s, ended one second later.
  deadline.Begin(clock.MonotonicNow() + 5s);
  EXPECT_EQ(sleep.wait_for(50ms), std::future_status::timeout) << "the wait must last until the bound";
  clock.Advance(64s);
  EXPECT_EQ(sleep.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_FALSE(sleep.get());
  EXPECT_EQ(deadline.Bound(), clock.MonotonicNow());
}

TEST_F(StopDeadlineTest, WaitWithinTheBoundStillEndsNormally) {
  deadline.Begin(clock.MonotonicNow());
  std::future<bool> sleep = SleepFor(59s);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(59s);
  EXPECT_TRUE(sleep.get());
}

TEST_F(StopDeadlineTest, WaitBeyondAKnownBoundIsNotBegun) {
  deadline.Begin(clock.MonotonicNow());
  // Runs on the test's own thread: if it did wait, nothing would advance the clock and the test
  // would hang.
  EXPECT_FALSE(deadline.SleepUntil(clock, clock.MonotonicNow() + 61s));  // returns at once on a clock that stands still
  EXPECT_FALSE(deadline.Passed(clock.MonotonicNow()));
  clock.Advance(60s);
  // The bound itself already counts as passed.
  EXPECT_TRUE(deadline.Passed(clock.MonotonicNow()));
}

TEST_F(StopDeadlineTest, OnlyTheFirstBeginCounts) {
  deadline.Begin(clock.MonotonicNow());
  const std::optional<MonoTime> first = deadline.Bound();
  deadline.Begin(clock.MonotonicNow() + 30s);
  EXPECT_EQ(deadline.Bound(), first);
}

TEST_F(StopDeadlineTest, ListenersAreToldOnceAndNotAfterTheyGo) {
  int told = 0, dropped = 0;
  // The registration lasts as long as the returned Listener: `gone` is destroyed with its block,
  // before Begin, and must not be called.
  StopDeadline::Listener listener = deadline.OnBegin([&] { ++told; });
  { StopDeadline::Listener gone = deadline.OnBegin([&] { ++dropped; }); }
  deadline.Begin(clock.MonotonicNow());
  deadline.Begin(clock.MonotonicNow());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  StopDeadline::Listener after = deadline.OnBegin([&] { ++late; });
  EXPECT_EQ(late, 1) << "a listener registered after the stop began is told at once";
}

}  // namespace
}  // namespace bam
