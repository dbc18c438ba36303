#include "base/cron_scheduler.h"

#include <system_error>

#include "base/cron_expression.h"

namespace bam {

CronScheduler::CronScheduler(Clock& clock) : clock_(clock) {}

CronScheduler::~CronScheduler() { Stop(); }

Error CronScheduler::AddJob(std::string_view expression, Job job) {
  CronExpression parsed;
  if (Error err = CronExpression::Parse(expression, &parsed)) return err;
  AddSchedule([parsed](WallTime after) { return parsed.Next(after); }, std::move(job));
  return {};
}

void CronScheduler::AddSchedule(Schedule schedule, Job job) {
  std::lock_guard<std::mutex> hold(mu_);
  Entry entry{std::move(schedule), std::move(job), std::nullopt};
  if (running_) entry.due = entry.schedule(clock_.Now());
  entries_.push_back(std::move(entry));
  wake_.notify_all();
}

std::optional<WallTime> CronScheduler::NextDue(WallTime after) {
  std::lock_guard<std::mutex> hold(mu_);
  std::optional<WallTime> earliest;
  for (const Entry& entry : entries_) {
    const std::optional<WallTime> due = entry.schedule(after);
    if (due && (!earliest || *due < *earliest)) earliest = due;
  }
  return earliest;
}

bool CronScheduler::IsRunning() {
  std::lock_guard<std::mutex> hold(mu_);
  return running_;
}

size_t CronScheduler::JobCount() {
  std::lock_guard<std::mutex> hold(mu_);
  return entries_.size();
}

std::optional<WallTime> CronScheduler::NextDue() {
  std::lock_guard<std::mutex> hold(mu_);
  std::optional<WallTime> earliest;
  if (!running_) return earliest;
  for (const Entry& entry : entries_) {
    if (entry.due && (!earliest || *entry.due < *earliest)) earliest = entry.due;
  }
  return earliest;
}

void CronScheduler::Start() noexcept {
  std::lock_guard<std::mutex> life(lifecycle_);
  std::lock_guard<std::mutex> hold(mu_);
  if (running_) return;
  running_ = true;
  const WallTime now = clock_.Now();
  for (Entry& entry : entries_) entry.due = entry.schedule(now);
  loop_ = std::thread(&CronScheduler::Loop, this);
}

void CronScheduler::Stop() {
  std::lock_guard<std::mutex> life(lifecycle_);
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!running_) return;
    running_ = false;
    wake_.notify_all();
  }
  loop_.join();

  // The loop has ended, so no run starts any more: wait for those under way.
  std::map<uint64_t, std::thread> runs;
  {
    std::lock_guard<std::mutex> hold(mu_);
    runs.swap(runs_);
  }
  for (auto& [id, run] : runs) run.join();
  std::lock_guard<std::mutex> hold(mu_);
  finished_.clear();
}

void CronScheduler::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ReapFinished(lock);
    if (!running_) return;

    // Each entry's next due instant is taken strictly after the reading that
    // ran it, so a clock step forward runs what fell due once, and a step
    // back does not bring a run back.
    const WallTime now = clock_.Now();
    std::vector<std::pair<Job, WallTime>> due;
    std::optional<WallTime> earliest;
    for (Entry& entry : entries_) {
      if (entry.due && *entry.due <= now) {
        due.emplace_back(entry.job, *entry.due);
        entry.due = entry.schedule(now);
      }
      if (entry.due && (!earliest || *entry.due < *earliest)) earliest = entry.due;
    }
    for (auto& [job, at] : due) {
      if (!running_) break;
      Launch(lock, std::move(job), at);
    }
    if (!due.empty()) continue;  // read the clock again before sleeping

    // Woken early (a new job, a finished run, Stop, a clock step, or
    // spuriously), the loop simply looks again.
    if (earliest) {
      clock_.WaitUntil(lock, wake_, *earliest);
    } else {
      wake_.wait(lock);
    }
  }
}

void CronScheduler::Launch(std::unique_lock<std::mutex>& lock, Job job, WallTime due) {
  const uint64_t id = next_run_id_++;
  const auto slot = runs_.emplace(id, std::thread()).first;
  try {
    slot->second = std::thread([this, id, job, due] {
      job(due);
      std::lock_guard<std::mutex> hold(mu_);
      finished_.push_back(id);
      wake_.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to spare: run the job here, late for the jobs after it
    // rather than lost.
    runs_.erase(slot);
    lock.unlock();
    job(due);
    lock.lock();
  }
}

void CronScheduler::ReapFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  for (uint64_t id : finished_) {
    const auto run = runs_.find(id);
    done.push_back(std::move(run->second));
    runs_.erase(run);
  }
  finished_.clear();
  lock.unlock();
  for (std::thread& run : done) run.join();
  lock.lock();
}

}  // namespace bam
