/*
 * Ties the process's scheduler, zone and logger to the schedule builder, whose jobs run agent
 * checks.
 */
#include "schedule/schedule.h"

#include "base/logger.h"
#include "check/check.h"
#include "schedule/check_schedule.h"
#include "schedule/reset_times.h"

namespace bam {

std::unique_ptr<CronScheduler> scheduler;

Error setupDynamicSchedules(const CheckWiring& wiring) {
  const ScheduleContext ctx{
      ServiceLogger(),
      ProcessZone(),
      *scheduler,
      getUniqueDailyResetTimes,
      [&wiring](const CheckJob& check, WallTime due) {
        // Holds `wiring` by reference, so every later run reads the caller's object.
        checkBindAgentStatusForTime(check.offset_minutes, check.check_type, due, wiring);
      },
  };
  return BuildCheckSchedule(ctx);
}

}  // namespace bam
