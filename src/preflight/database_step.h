// The pre-flight's "database" step and what it found. It prints its lines on
// `report` under its step name, on the main thread, in the order preflight.h
// gives.
#pragma once

#include <vector>

#include "base/clock.h"
#include "preflight/report.h"
#include "schedule/reset_times.h"

namespace bam {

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

}  // namespace bam
