// The process-wide check schedule: the scheduler `scheduler` and the entry
// that fills it from the database. `scheduler` is created once, on the main
// thread, before setupDynamicSchedules runs and before it is started; after
// that it is only read.
#pragma once

#include <memory>

#include "base/cron_scheduler.h"
#include "base/error.h"
#include "check/check.h"

namespace bam {

// The service's one job scheduler (it runs on the UTC clock; jobs may follow
// the local zone's wall clock); null until start-up creates it.
extern std::unique_ptr<CronScheduler> scheduler;

// BuildCheckSchedule on `scheduler`, with getUniqueDailyResetTimes, jobs
// that run checkBindAgentStatusForTime with their CheckJob's offset and
// check type (4 and "First Check", 8 and "Second Check") and the instant
// each run was due, the process's
// local zone and the service logger. Call once, before the scheduler
// starts. `wiring` is handed to every check run and must outlive the
// scheduler's runs.
Error setupDynamicSchedules(const CheckWiring& wiring);

}  // namespace bam
