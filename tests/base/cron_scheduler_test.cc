/*
 * Tests CronScheduler on a clock that moves when the test says so, which makes due instants exact
 * and keeps the tests from waiting out real minutes. Most tests add jobs to a SchedulerDriver,
 * start it and step its clock. Start and StepTo hand back the instant the scheduler next waits
 * for, and StepTo's second argument is the total number of runs since the start, not the number
 * the step adds. Tests that must hold a run open or watch Stop block use a ManualClock and Latch
 * directly. The last test measures the process's memory to see that finished threads are joined.
 */
#include "base/cron_scheduler.h"

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scheduler_driver.h"
#include "support/manual_clock.h"

namespace bam {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::DueRun;
using testing::JobRun;
using testing::SchedulerDriver;
using testing::UtcAt;

// A one-shot signal between threads, waited for with a bound.
class Latch {
 public:
  // The flag is set under the mutex and stays set, so a Wait that begins after Open returns at
  // once.
  void Open() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the time runs out first. The predicate is tested before sleeping and after
  // each wake-up, so an earlier Open isn't missed and a spurious wake-up doesn't count.
  bool Wait(std::chrono::milliseconds timeout = seconds(5)) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(CronSchedulerTest, MalformedExpressionAddsNothing) {
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 0, 0));
  const Error err = driver.scheduler().AddJob("4 10 * *", driver.Recorder("malformed"));
  EXPECT_EQ(err.message(), "expected exactly 5 fields, found 4: [4 10 * *]");
  EXPECT_TRUE(driver.scheduler().AddJob("4 61 * * *", driver.Recorder("malformed")).Is(ErrorCode::kInvalidArgument));
  ASSERT_TRUE(driver.scheduler().AddJob("8 10 * * *", driver.Recorder("valid")).ok());

  // Had the refused "4 10 * *" left a job behind, the first wait could end at 10:04; 10:08 shows
  // that the valid job stands alone.
  EXPECT_EQ(driver.Start(), UtcAt(2025, 1, 31, 10, 8, 0));
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 8, 0), 1), UtcAt(2025, 2, 1, 10, 8, 0));
  EXPECT_EQ(driver.StopAndRuns(), (std::vector<JobRun>{{"valid", UtcAt(2025, 1, 31, 10, 8, 0)}}));
}

// What the service's status line shows: how many jobs, and the earliest
// next run, which moves on as runs start and is gone once stopped.
TEST(CronSchedulerTest, NextDueIsTheEarliestNextRunWhileRunning) {
  // At 10:05 the first job's 10:04 has passed, so its next run is tomorrow and the second job's
  // 10:08 is the earliest. Once that has run, tomorrow's 10:04 comes first.
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 5, 0));
  CronScheduler& scheduler = driver.scheduler();
  ASSERT_TRUE(scheduler.AddJob("4 10 * * *", driver.Recorder("first")).ok());
  ASSERT_TRUE(scheduler.AddJob("8 10 * * *", driver.Recorder("second")).ok());
  EXPECT_EQ(scheduler.JobCount(), 2u);
  EXPECT_EQ(scheduler.NextDue(), std::nullopt);  // not running

  driver.Start();
  EXPECT_EQ(scheduler.NextDue(), UtcAt(2025, 1, 31, 10, 8, 0));
  driver.StepTo(UtcAt(2025, 1, 31, 10, 8, 0), 1);
  EXPECT_EQ(scheduler.NextDue(), UtcAt(2025, 2, 1, 10, 4, 0));
  scheduler.Stop();
  EXPECT_EQ(scheduler.NextDue(), std::nullopt);
}

// Each call is made once more in the state it leads to, to show that repeating it changes nothing.
// The clock stays at 10:00, short of the job's 10:04, so no run may be recorded.
TEST(CronSchedulerTest, RunningStateFollowsStartAndStop) {
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 0, 0));
  CronScheduler& scheduler = driver.scheduler();
  ASSERT_TRUE(scheduler.AddJob("4 10 * * *", driver.Recorder("job")).ok());
  EXPECT_FALSE(scheduler.IsRunning());
  scheduler.Stop();  // not running: nothing to do
  scheduler.Start();
  EXPECT_TRUE(scheduler.IsRunning());
  scheduler.Start();  // already running: nothing changes
  EXPECT_TRUE(scheduler.IsRunning());
  scheduler.Stop();
  EXPECT_FALSE(scheduler.IsRunning());
  scheduler.Stop();
  EXPECT_FALSE(scheduler.IsRunning());
  EXPECT_TRUE(driver.Runs().empty());
}

// Given an instant, NextDue works from the schedules alone and needs no running scheduler; without
// jobs it has no answer. The later job is added first, so the result can't rest on the order of
// adding. Asking from 10:04 itself gives 10:08, as an instant doesn't count as its own next.
TEST(CronSchedulerTest, NextDueIsTheEarliestJobStrictlyAfterTheInstantWithoutStarting) {
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 0, 0));
  CronScheduler& scheduler = driver.scheduler();
  EXPECT_EQ(scheduler.NextDue(UtcAt(2025, 1, 31, 10, 0, 0)), std::nullopt);
  ASSERT_TRUE(scheduler.AddJob("8 10 * * *", driver.Recorder("second")).ok());
  ASSERT_TRUE(scheduler.AddJob("4 10 * * *", driver.Recorder("first")).ok());
  EXPECT_EQ(scheduler.NextDue(UtcAt(2025, 1, 31, 10, 0, 0)), UtcAt(2025, 1, 31, 10, 4, 0));
  EXPECT_EQ(scheduler.NextDue(UtcAt(2025, 1, 31, 10, 4, 0)), UtcAt(2025, 1, 31, 10, 8, 0));
  EXPECT_EQ(scheduler.NextDue(UtcAt(2025, 1, 31, 10, 8, 0)), UtcAt(2025, 2, 1, 10, 4, 0));
  EXPECT_FALSE(scheduler.IsRunning());
  EXPECT_TRUE(driver.Runs().empty());
}

// Runs are looked for strictly after the start: at exactly 10:04 the daily job moves to tomorrow
// and the minutely one to 10:05, so the step to 10:05 brings the total to one.
TEST(CronSchedulerTest, StartAtTheDueInstantRunsNothingThen) {
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 4, 0));
  ASSERT_TRUE(driver.scheduler().AddJob("4 10 * * *", driver.Recorder("daily")).ok());
  ASSERT_TRUE(driver.scheduler().AddJob("* * * * *", driver.Recorder("minutely")).ok());

  EXPECT_EQ(driver.Start(), UtcAt(2025, 1, 31, 10, 5, 0));
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 5, 0), 1), UtcAt(2025, 1, 31, 10, 6, 0));
  EXPECT_EQ(driver.StopAndRuns(), (std::vector<JobRun>{{"minutely", UtcAt(2025, 1, 31, 10, 5, 0)}}));
}

TEST(CronSchedulerTest, WakeUpsBeforeTheDueInstantRunNothing) {
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 0, 0));
  ASSERT_TRUE(driver.scheduler().AddJob("4 10 * * *", driver.Recorder("job")).ok());
  ASSERT_EQ(driver.Start(), UtcAt(2025, 1, 31, 10, 4, 0));
  // Setting the clock to the time it already shows wakes the scheduler with nothing due. The total
  // must stay at 0 and the wait must return to the same 10:04.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 0, 0), 0), UtcAt(2025, 1, 31, 10, 4, 0));
  }
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 3, 59, milliseconds(999)), 0), UtcAt(2025, 1, 31, 10, 4, 0));
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 4, 0), 1), UtcAt(2025, 2, 1, 10, 4, 0));
  EXPECT_EQ(driver.StopAndRuns(), (std::vector<JobRun>{{"job", UtcAt(2025, 1, 31, 10, 4, 0)}}));
}

TEST(CronSchedulerTest, StepForwardRunsWhatFellDueOnceAndSkipsNothingAhead) {
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 0, 0));
  ASSERT_TRUE(driver.scheduler().AddJob("4 10 * * *", driver.Recorder("a")).ok());
  ASSERT_TRUE(driver.scheduler().AddJob("8 10 * * *", driver.Recorder("b")).ok());
  ASSERT_TRUE(driver.scheduler().AddJob("12 10 * * *", driver.Recorder("c")).ok());
  ASSERT_EQ(driver.Start(), UtcAt(2025, 1, 31, 10, 4, 0));

  // Past a and b, short of c.
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 10, 30), 2), UtcAt(2025, 1, 31, 10, 12, 0));
  // The total is 3 here, counting the two runs of the step before.
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 12, 0), 3), UtcAt(2025, 2, 1, 10, 4, 0));
  // Three days ahead: each job once, not once per day skipped.
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 2, 3, 11, 0, 0), 6), UtcAt(2025, 2, 4, 10, 4, 0));

  // Runs gives the clock's time when a job ran, Dues the instant it was meant for. After the
  // three-day step the two differ most: the jobs run on 3 February at 11:00 but are handed 1
  // February, the first day missed, and 2 and 3 February get no run of their own.
  EXPECT_EQ(driver.StopAndRuns(), (std::vector<JobRun>{{"a", UtcAt(2025, 1, 31, 10, 10, 30)},
                                                    {"b", UtcAt(2025, 1, 31, 10, 10, 30)},
                                                    {"c", UtcAt(2025, 1, 31, 10, 12, 0)},
                                                    {"a", UtcAt(2025, 2, 3, 11, 0, 0)},
                                                    {"b", UtcAt(2025, 2, 3, 11, 0, 0)},
                                                    {"c", UtcAt(2025, 2, 3, 11, 0, 0)}}));
  // A run that starts late is still handed the instant it was due.
  EXPECT_EQ(driver.Dues(), (std::vector<DueRun>{{"a", UtcAt(2025, 1, 31, 10, 4, 0)},
                                              {"b", UtcAt(2025, 1, 31, 10, 8, 0)},
                                              {"c", UtcAt(2025, 1, 31, 10, 12, 0)},
                                              {"a", UtcAt(2025, 2, 1, 10, 4, 0)},
                                              {"b", UtcAt(2025, 2, 1, 10, 8, 0)},
                                              {"c", UtcAt(2025, 2, 1, 10, 12, 0)}}));
}

TEST(CronSchedulerTest, StepBackRepeatsNoMinuteAlreadyRun) {
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 0, 0));
  ASSERT_TRUE(driver.scheduler().AddJob("4 10 * * *", driver.Recorder("a")).ok());
  ASSERT_TRUE(driver.scheduler().AddJob("8 10 * * *", driver.Recorder("b")).ok());
  ASSERT_EQ(driver.Start(), UtcAt(2025, 1, 31, 10, 4, 0));

  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 4, 0), 1), UtcAt(2025, 1, 31, 10, 8, 0));
  // With the clock back at 10:02, job a's 10:04 lies ahead again by the calendar. The wait must
  // stay on b's 10:08 and the total at 1, both now and when 10:04 comes round a second time.
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 2, 0), 1), UtcAt(2025, 1, 31, 10, 8, 0));
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 4, 0), 1), UtcAt(2025, 1, 31, 10, 8, 0));
  // b was not reached before the step back: it still runs.
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 8, 0), 2), UtcAt(2025, 2, 1, 10, 4, 0));
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 2, 1, 10, 4, 0), 3), UtcAt(2025, 2, 1, 10, 8, 0));

  EXPECT_EQ(driver.StopAndRuns(), (std::vector<JobRun>{{"a", UtcAt(2025, 1, 31, 10, 4, 0)},
                                                    {"b", UtcAt(2025, 1, 31, 10, 8, 0)},
                                                    {"a", UtcAt(2025, 2, 1, 10, 4, 0)}}));
}

TEST(CronSchedulerTest, JobAddedWhileRunningFirstRunsAfterItWasAdded) {
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 0, 0));
  ASSERT_TRUE(driver.scheduler().AddJob("30 10 * * *", driver.Recorder("early")).ok());
  ASSERT_EQ(driver.Start(), UtcAt(2025, 1, 31, 10, 30, 0));
  ASSERT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 4, 30), 0), UtcAt(2025, 1, 31, 10, 30, 0));
  // Added at 10:04:30, this job has missed its minute and must wait until tomorrow, while the next
  // one is still in time for 10:05. The step to 10:05 therefore adds one run, and the wait returns
  // to the 10:30 job.
  ASSERT_TRUE(driver.scheduler().AddJob("4 10 * * *", driver.Recorder("late")).ok());
  ASSERT_TRUE(driver.scheduler().AddJob("5 10 * * *", driver.Recorder("next")).ok());
  EXPECT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 5, 0), 1), UtcAt(2025, 1, 31, 10, 30, 0));
  EXPECT_EQ(driver.StopAndRuns(), (std::vector<JobRun>{{"next", UtcAt(2025, 1, 31, 10, 5, 0)}}));
}

// Each job opens its own latch and then waits for the other's, which can succeed just when both
// are under way together. Run one after the other, the first would sit out its five seconds and
// leave its flag false.
TEST(CronSchedulerTest, JobsDueInTheSameMinuteRunAtTheSameTime) {
  Latch first_started, second_started;
  std::atomic<bool> first_saw_second = false, second_saw_first = false;
  testing::ManualClock clock(UtcAt(2025, 1, 31, 10, 3, 0));
  CronScheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddJob("4 10 * * *", [&](WallTime) {
    first_started.Open();
    first_saw_second = second_started.Wait();
  }).ok());
  ASSERT_TRUE(scheduler.AddJob("4 10 * * *", [&](WallTime) {
    second_started.Open();
    second_saw_first = first_started.Wait();
  }).ok());
  scheduler.Start();
  // The scheduler must be waiting on the clock before it moves. If it first read the time after
  // the step, 10:04 would no longer be strictly ahead and neither job would run.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Set(UtcAt(2025, 1, 31, 10, 4, 0));
  ASSERT_TRUE(first_started.Wait());
  ASSERT_TRUE(second_started.Wait());
  // Stop returns after both runs have ended, so the two flags are final when they are read.
  scheduler.Stop();
  EXPECT_TRUE(first_saw_second);
  EXPECT_TRUE(second_saw_first);
}

TEST(CronSchedulerTest, RunDoesNotWaitForTheJobsPreviousRun) {
  // Declared before the driver and so destroyed after it: the job holds these by reference, and
  // its runs may still be ending when the test body is done.
  Latch release;
  std::atomic<int> in_progress = 0, most_in_progress = 0;
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 3, 0));
  CronScheduler::Job record = driver.Recorder("minutely");
  ASSERT_TRUE(driver.scheduler().AddJob("* * * * *", [&](WallTime due) {
    const int now = ++in_progress;
    int seen = most_in_progress.load();
    // Raises the maximum to `now` unless another run has already put it as high. A failed exchange
    // reloads `seen`, so the loop compares against the latest value each time round.
    while (now > seen && !most_in_progress.compare_exchange_weak(seen, now)) {
    }
    // Recorded before blocking, so that StepTo can count a run that is still held at the latch.
    record(due);
    release.Wait();
    --in_progress;
  }).ok());
  ASSERT_EQ(driver.Start(), UtcAt(2025, 1, 31, 10, 4, 0));
  ASSERT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 4, 0), 1), UtcAt(2025, 1, 31, 10, 5, 0));
  // The 10:04 run is still held when 10:05 falls due, so a total of 2 can be reached just by
  // running alongside it.
  ASSERT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 5, 0), 2), UtcAt(2025, 1, 31, 10, 6, 0));
  EXPECT_EQ(driver.Runs().size(), 2u);
  EXPECT_EQ(most_in_progress, 2);
  // Lets both runs end now instead of waiting out the latch's five seconds.
  release.Open();
}

TEST(CronSchedulerTest, StopWaitsForRunUnderWayAndStartsNoMore) {
  Latch started, release;
  std::atomic<int> runs = 0;
  std::atomic<bool> finished = false;
  testing::ManualClock clock(UtcAt(2025, 1, 31, 10, 3, 0));
  CronScheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddJob("* * * * *", [&](WallTime) {
    ++runs;
    started.Open();
    // Longer than the latch's default bound, so the run stays open through the checks on Stop
    // below.
    release.Wait(seconds(10));
    finished = true;
  }).ok());
  scheduler.Start();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Set(UtcAt(2025, 1, 31, 10, 4, 0));
  ASSERT_TRUE(started.Wait());

  // Stop blocks until the run ends, and the run ends when this thread opens `release`; called here
  // directly, it would hold up the test until the latch's bound ran out.
  std::future<void> stopped = std::async(std::launch::async, [&] { scheduler.Stop(); });
  EXPECT_EQ(stopped.wait_for(milliseconds(200)), std::future_status::timeout) << "Stop did not wait for the run";
  // The state changes as soon as the stop begins, while Stop itself is still waiting for the run.
  EXPECT_FALSE(scheduler.IsRunning());
  // Due minutes after the stop start nothing.
  clock.Set(UtcAt(2025, 1, 31, 10, 5, 0));
  clock.Set(UtcAt(2025, 1, 31, 10, 6, 0));
  release.Open();
  ASSERT_EQ(stopped.wait_for(seconds(10)), std::future_status::ready);
  // Set by the job's last statement, so it shows that Stop waited for the whole run and not just
  // for its start.
  EXPECT_TRUE(finished);
  EXPECT_EQ(runs, 1);
}

// The process's virtual memory size, from /proc.
long VirtualKiB() {
  // Takes the first word of a line and, unless it is the key sought, skips the rest of that line.
  // The result is in KiB, or -1 if the key isn't found, which the caller's check for a positive
  // baseline catches.
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "VmSize:" && status >> value) return value;
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

TEST(CronSchedulerTest, FinishedRunThreadsAreJoined) {
  SchedulerDriver driver(UtcAt(2025, 1, 31, 10, 0, 0));
  ASSERT_TRUE(driver.scheduler().AddJob("* * * * *", driver.Recorder("minutely")).ok());
  ASSERT_EQ(driver.Start(), UtcAt(2025, 1, 31, 10, 1, 0));
  ASSERT_EQ(driver.StepTo(UtcAt(2025, 1, 31, 10, 1, 0), 1), UtcAt(2025, 1, 31, 10, 2, 0));
  // Measured after one run, so what the first run thread adds to the process is already in the
  // baseline.
  const long baseline = VirtualKiB();
  ASSERT_GT(baseline, 0);

  // An unjoined thread keeps its stack mapped (8 MiB by default); joined
  // ones hand theirs back for the next thread to reuse.
  constexpr int kRuns = 40;
  // The first run was at 10:01, so by minute i there have been i runs in all: the loop goes from
  // 10:02 to 10:41 and ends with 41.
  for (int i = 2; i < 2 + kRuns; ++i) {
    ASSERT_TRUE(driver.StepTo(UtcAt(2025, 1, 31, 10, i, 0), static_cast<size_t>(i)).has_value());
  }
  EXPECT_EQ(driver.Runs().size(), static_cast<size_t>(kRuns + 1));
  // 40 unjoined threads would hold 320 MiB; the margin leaves room for the
  // last few runs whose threads are still ending on a loaded machine.
  EXPECT_LT(VirtualKiB() - baseline, 160 * 1024) << "run threads pile up";
}

}  // namespace
}  // namespace bam
