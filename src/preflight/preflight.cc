#include "preflight/preflight.h"

#include "preflight/steps.h"

namespace bam {

int runPreflight(const PreflightOptions& options, Clock& clock, Report& report) {
  if (!checkConfiguration(options.ConfigPath, report)) return 1;
  const DatabaseFindings database = checkDatabase(clock, report);
  std::optional<ScheduleSummary> schedule;
  if (database.resetTimesRead) schedule = checkSchedule(database.resetTimes, clock, report);
  if (options.At && database.connected) checkStuckNow(*options.At, clock, report);
  if (options.SendTest) checkWebhook(DescribeSchedule(schedule), clock, report);
  return report.failed() ? 1 : 0;
}

}  // namespace bam
