// The steps of the pre-flight, each printing its lines on `report` under
// its own step name. They run on the main thread in this order, each on
// what the earlier ones set up (see preflight.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "preflight/report.h"
#include "schedule/reset_times.h"

namespace bam {

// "configuration": loads `path` into `config` as the service does and sets
// the webhook client up (InitDiscord). Warns of what the service would start
// with although its alerts or queries would fail. False when it failed.
bool CheckConfiguration(const std::string& path, Report& report);

struct DatabaseFindings {
  bool connected = false;
  bool reset_times_read = false;
  std::vector<ResetTime> reset_times;  // ascending by time of day
};

// "database": opens `db` with the configured settings (connectDatabase),
// shows the server's version, warns of rights beyond SELECT, then runs
// reset-time discovery and the stuck-agent query on an empty window, each
// under its own deadline.
DatabaseFindings CheckDatabase(Clock& clock, Report& report);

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

// "stuck now": the records that the first check of the UTC reset minute
// `at` (after midnight) of today would alert, found by the check itself run
// as due at that check's instant; nothing is posted.
void CheckStuckNow(std::chrono::minutes at, Clock& clock, Report& report);

// "webhook": posts one test message through the service's webhook client.
void CheckWebhook(const std::string& schedule, Clock& clock, Report& report);

}  // namespace bam
