// bind-agent-monitor-check: the service's own start-up path, run once as a
// pre-flight that reports each step on a Report instead of ending the
// process: the configuration, the database, the schedule, optionally the
// records that a check would alert and a test message through the webhook.
// It writes no file and only reads the database. Main thread only: like the
// service's start-up, it sets the process-wide `config`, `db` and webhook
// settings.
#pragma once

#include "base/clock.h"
#include "preflight/options.h"
#include "preflight/report.h"

namespace bam {

// Runs the steps that `options` ask for, in order; returns the exit status:
// 1 when a step failed, else 0. A configuration that fails to load ends the
// run; so does, for the steps that need it, a database that cannot be used.
int RunPreflight(const PreflightOptions& options, Clock& clock, Report& report);

}  // namespace bam
