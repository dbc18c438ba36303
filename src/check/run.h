// One run of the stuck-agent check: takes the whole UTC minute that holds the
// instant `offsetMinutes` before the run starts, selects the records whose
// daily reset fell in it and are still in status 4 or 8, and alerts each of
// them, strictly one after another. Everything goes to the log; nothing is
// returned. A run keeps no state, so any number may run at once.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "check/bind_agent.h"

namespace bam {

// Reads the stuck records whose daily_reset_at lies in [window_start,
// window_end) into `rows`, all of it bounded by `deadline`.
using StuckAgentQuery =
    std::function<Error(MonoTime deadline, WallTime window_start, WallTime window_end, std::vector<BindAgent>* rows)>;
// Posts the alert for one record; sendDiscordAlert in production.
using AgentAlert = std::function<Error(const BindAgent& agent, std::string_view checkType, int minutesAfterReset)>;

// The figures of one finished run, for whoever watches the checks.
struct CheckOutcome {
  WallTime now;  // the run's wall-clock reading, UTC
  std::string_view checkType;
  bool query_failed = false;
  size_t found = 0;  // stuck records
  size_t sent = 0;   // alerts posted
};
// Told of every run once it has written its last record; may be empty.
using CheckReport = std::function<void(const CheckOutcome& outcome)>;

// The check's collaborators.
struct CheckContext {
  Clock& clock;
  Logger& logger;
  StuckAgentQuery query;
  AgentAlert alert;
  CheckReport report = {};
};

// The query's deadline, counted from the moment it is issued.
inline constexpr std::chrono::seconds kStuckAgentQueryTimeout{30};

// One run with the given collaborators.
void RunStuckAgentCheck(const CheckContext& ctx, int offsetMinutes, std::string_view checkType);

}  // namespace bam
