#include "preflight/preflight.h"

#include "base/host_name.h"
#include "preflight/configuration_step.h"
#include "preflight/database_step.h"
#include "preflight/schedule_step.h"
#include "preflight/stuck_now_step.h"
#include "preflight/webhook_step.h"

namespace bam {

int RunPreflight(const PreflightOptions& options, Clock& clock, Report& report) {
  std::string config_path = options.ConfigPath;
  // An instance's unit hands its service the instance's environment: so do
  // this, before anything reads a variable (TZ) or the file.
  if (!options.Instance.empty() && !UseInstance(options.Instance, &config_path, report)) return 1;
  Instance instance;
  if (!CheckConfiguration(config_path, &instance, report)) return 1;
  const DatabaseFindings database = CheckDatabase(clock, report);
  std::optional<ScheduleSummary> schedule;
  if (database.reset_times_read) schedule = CheckSchedule(database.reset_times, clock, report);
  if (options.At && database.connected) CheckStuckNow(*options.At, clock, report);
  if (options.SendTest) CheckWebhook(DescribeSchedule(schedule), HostOfInstance(HostName(), instance), clock, report);
  return report.failed() ? 1 : 0;
}

}  // namespace bam
