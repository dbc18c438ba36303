// Drives a CronScheduler on a ManualClock: moves the clock, waits until the
// scheduler has dealt with the move and sleeps again towards its next due
// instant, and records the runs of its jobs. Every wait is bounded.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/cron_scheduler.h"
#include "support/manual_clock.h"

namespace bam::testing {

// One run of a job: its label and the clock's reading when it started.
struct JobRun {
  std::string label;
  WallTime at;
  friend bool operator==(const JobRun&, const JobRun&) = default;
};
// One run of a job: its label and the instant the scheduler said it was due.
struct DueRun {
  std::string label;
  WallTime due;
  friend bool operator==(const DueRun&, const DueRun&) = default;
};

class SchedulerDriver {
 public:
  explicit SchedulerDriver(WallTime start) : clock_(start), watched_(*this), scheduler_(watched_) {}
  ~SchedulerDriver() { scheduler_.Stop(); }

  CronScheduler& scheduler() { return scheduler_; }
  ManualClock& clock() { return clock_; }

  // A job that records a run of `label`.
  CronScheduler::Job Recorder(std::string label) {
    return [this, label](WallTime due) {
      std::lock_guard<std::mutex> hold(mu_);
      runs_.push_back({label, clock_.Now()});
      dues_.push_back({label, due});
      changed_.notify_all();
    };
  }

  // Starts the scheduler; returns the instant it then sleeps towards.
  std::optional<WallTime> Start() {
    const uint64_t mark = Entries();
    scheduler_.Start();
    return AwaitSleep(mark, clock_.Now());
  }

  // Moves the clock to `t`, waits until `runs` runs in all have started and
  // the scheduler sleeps again; returns the instant it sleeps towards, or
  // none when it does not settle within a few seconds.
  std::optional<WallTime> StepTo(WallTime t, size_t runs) {
    const uint64_t mark = Entries();
    clock_.Set(t);
    {
      std::unique_lock<std::mutex> hold(mu_);
      changed_.wait_for(hold, std::chrono::seconds(5), [&] { return runs_.size() >= runs; });
    }
    return AwaitSleep(mark, t);
  }

  // The runs recorded so far, ordered by time and label.
  std::vector<JobRun> Runs() {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<JobRun> runs = runs_;
    std::sort(runs.begin(), runs.end(),
              [](const JobRun& a, const JobRun& b) { return std::tie(a.at, a.label) < std::tie(b.at, b.label); });
    return runs;
  }

  // The due instants the runs were handed, ordered by instant and label.
  std::vector<DueRun> Dues() {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<DueRun> dues = dues_;
    std::sort(dues.begin(), dues.end(),
              [](const DueRun& a, const DueRun& b) { return std::tie(a.due, a.label) < std::tie(b.due, b.label); });
    return dues;
  }

  // Stops the scheduler, so that every run has finished, and returns them all.
  std::vector<JobRun> StopAndRuns() {
    scheduler_.Stop();
    return Runs();
  }

 private:
  // The scheduler's clock: the manual one, noting each wait the scheduler enters.
  class WatchedClock final : public Clock {
   public:
    explicit WatchedClock(SchedulerDriver& driver) : driver_(driver) {}
    WallTime Now() override { return driver_.clock_.Now(); }
    MonoTime MonotonicNow() override { return driver_.clock_.MonotonicNow(); }
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime when) override {
      {
        std::lock_guard<std::mutex> hold(driver_.mu_);
        ++driver_.entries_;
        driver_.seen_ = driver_.clock_.Now();
        driver_.until_ = when;
      }
      driver_.changed_.notify_all();
      driver_.clock_.WaitUntil(lock, cv, when);
    }

   private:
    SchedulerDriver& driver_;
  };

  uint64_t Entries() {
    std::lock_guard<std::mutex> hold(mu_);
    return entries_;
  }

  // Waits until the scheduler entered a wait after `mark`, with the clock at
  // `at`, towards an instant after `at`. The scheduler may have read the clock
  // just before it was moved and then gone to sleep unwoken, so the wait wakes
  // it again now and then (a spurious wake-up, which it must take in stride).
  std::optional<WallTime> AwaitSleep(uint64_t mark, WallTime at) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      {
        std::unique_lock<std::mutex> hold(mu_);
        if (changed_.wait_for(hold, std::chrono::milliseconds(100),
                              [&] { return entries_ > mark && seen_ == at && until_ > at; })) {
          return until_;
        }
        mark = entries_;
      }
      clock_.Set(at);
    }
    return std::nullopt;
  }

  ManualClock clock_;
  WatchedClock watched_;
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t entries_ = 0;
  WallTime seen_{};
  WallTime until_{};
  std::vector<JobRun> runs_;
  std::vector<DueRun> dues_;
  CronScheduler scheduler_;  // last: stopped before the rest goes
};

}  // namespace bam::testing
