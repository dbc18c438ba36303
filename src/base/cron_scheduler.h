// A cron-style job scheduler. Jobs are five-field cron expressions evaluated
// in UTC, the only time zone it reads them in, or schedules of their own that
// name each next due instant (for jobs that follow a local wall clock). Each
// run is handed the instant it was due, which a late start (a loaded host, a
// clock step) does not change.
// Start() returns at once; from then on one thread sleeps on Clock::WaitUntil
// until the next due instant (no polling, no wake-ups in between) and starts
// every due run on a thread of its own, with no limit and no waiting for
// earlier runs. Stop() returns only once every run under way has finished.
// All methods are thread-safe; a job must not call Stop() or destroy its
// scheduler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace bam {

// Where jobs are added: the cron scheduler, or a fake that records them.
class JobScheduler {
 public:
  // One run of a job; `due` is the instant the run was due.
  using Job = std::function<void(WallTime due)>;
  // A job's schedule: the first due instant strictly after `after`, or none
  // when the job is not due again.
  using Schedule = std::function<std::optional<WallTime>(WallTime after)>;

  virtual ~JobScheduler() = default;
  // Adds a job run at second 0 of every UTC minute that `expression` matches
  // (see CronExpression). A malformed expression is an error and adds nothing.
  virtual Error AddJob(std::string_view expression, Job job) = 0;
  // Adds a job due at the instants `schedule` gives.
  virtual void AddSchedule(Schedule schedule, Job job) = 0;
};

class CronScheduler final : public JobScheduler {
 public:
  // Reads the wall clock and waits through `clock`, which must outlive it.
  explicit CronScheduler(Clock& clock);
  // Stops the scheduler (see Stop) before it goes.
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  Error AddJob(std::string_view expression, Job job) override;
  // AddJob builds on it.
  void AddSchedule(Schedule schedule, Job job) override;

  // The earliest instant strictly after `after` at which one of the jobs is
  // due, as a start at `after` would count it; none without such a job.
  std::optional<WallTime> NextDue(WallTime after);

  bool IsRunning();
  // How many jobs were added.
  size_t JobCount();
  // The earliest instant at which a job is next due; none when the scheduler
  // is not running or no job is due again. Inside a run, that run's own job
  // already counts from its next instant.
  std::optional<WallTime> NextDue();
  // Starts the scheduling thread and returns. No job runs at the start: each
  // first runs at its first due instant strictly after it. Does nothing when
  // already running. Ends the process if the system refuses the thread.
  void Start() noexcept;
  // Cancels the timers so that no further run starts, then waits, with no
  // time limit, until every run under way has finished. Does nothing when
  // not running.
  void Stop();

 private:
  struct Entry {
    Schedule schedule;
    Job job;
    std::optional<WallTime> due;  // none: not due again
  };

  void Loop();
  // Starts a run of `job`, due at `due`, on a thread of its own. `lock` holds mu_.
  void Launch(std::unique_lock<std::mutex>& lock, Job job, WallTime due);
  // Joins the run threads that have finished. `lock` holds mu_ on entry and
  // on return, and is released while joining.
  void ReapFinished(std::unique_lock<std::mutex>& lock);

  Clock& clock_;
  std::mutex lifecycle_;  // serialises Start and Stop
  std::mutex mu_;         // guards everything below
  std::condition_variable wake_;
  bool running_ = false;
  std::vector<Entry> entries_;
  std::thread loop_;
  uint64_t next_run_id_ = 0;
  std::map<uint64_t, std::thread> runs_;  // runs started and not yet joined
  std::vector<uint64_t> finished_;        // runs whose job has returned
};

}  // namespace bam
