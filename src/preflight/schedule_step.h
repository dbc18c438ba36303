// The pre-flight's "schedule" step and its summary. It prints its lines on
// `report` under its step name, on the main thread, in the order preflight.h
// gives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "preflight/report.h"
#include "schedule/reset_times.h"

namespace bam {

struct ScheduleSummary {
  size_t reset_times = 0;
  int checks_per_day = 0;               // the jobs added
  std::optional<WallTime> next_check;  // none without jobs
};

// "schedule": builds the service's schedule from `reset_times` on a scheduler
// that is never started, and shows its records and the next check.
ScheduleSummary CheckSchedule(const std::vector<ResetTime>& reset_times, Clock& clock, Report& report);

// The schedule in one line, for the test message; none when it was not read.
std::string DescribeSchedule(const std::optional<ScheduleSummary>& schedule);

}  // namespace bam
