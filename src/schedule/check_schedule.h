// The daily check schedule: for every Reset time one job 4 minutes after it
// ("First Check") and one 8 minutes after it ("Second Check"), every day
// (kFirstCheck and kSecondCheck).
// Reset times are wall-clock times of the local zone: where that zone reads
// as UTC all year, each job is a daily UTC cron line; elsewhere each job
// follows the local reset time from day to day, across daylight-saving
// changes. Built once, on the main thread, before the scheduler starts; each
// step is logged, and a job that cannot be added is a warning, not a failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/cron_scheduler.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/zone.h"
#include "check/check_job.h"
#include "schedule/reset_times.h"

namespace bam {

struct ScheduleContext {
  Logger& logger;
  // The zone the Reset times are wall-clock times of; outlives the jobs.
  const Zone& zone;
  // Takes the jobs: a UTC cron line where the zone reads as UTC all year,
  // else a schedule of its own per job.
  JobScheduler& scheduler;
  // The Reset times, ascending by time of day (getUniqueDailyResetTimes).
  std::function<Error(std::vector<ResetTime>* reset_times)> reset_times;
  // Runs one check; each job calls it with its own CheckJob and the instant
  // the run was due.
  std::function<void(const CheckJob& check, WallTime due)> run_check;
};

// The daily expression "M H * * *" for the UTC minute and hour of `t`.
std::string DailyCronExpression(WallTime t);

// One record that building the schedule wrote, as written, and what it is.
struct ScheduleRecord {
  enum class Kind {
    kBanner,   // "[SETUP] ========== ... ==========", framing the others
    kFinding,  // what was found and scheduled
    kWarning,  // "[WARN] Failed to schedule ...": a reset time left out
  };
  Kind kind;
  std::string text;
};

// Asks for the Reset times and adds their jobs. Fails, adding nothing, only
// when the Reset times cannot be read ("get reset times: " and the cause).
// Each record is logged and, when `records` is given, also appended there.
Error BuildCheckSchedule(const ScheduleContext& ctx, std::vector<ScheduleRecord>* records = nullptr);

}  // namespace bam
