// One run of the stuck-agent check: takes the whole UTC minute that holds the
// instant `offsetMinutes` before the run was due, selects the records whose
// daily reset fell in it and are still in status 4 or 8, and alerts each of
// them, strictly one after another (several to a message where the delivery
// packs them). A failed query is told to the delivery, which may tell the
// channel. Everything goes to the log and the run's figures go back to the
// caller. A run keeps no state, so any number may run at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "check/bind_agent.h"
#include "ha/part.h"

namespace bam {

// Where a run reads its stuck records: the pool in production.
class StuckAgentSource {
 public:
  virtual ~StuckAgentSource() = default;
  // Reads the stuck records whose daily_reset_at lies in [window_start,
  // window_end) into `rows`, all of it bounded by `deadline`.
  virtual Error Query(MonoTime deadline, WallTime window_start, WallTime window_end, std::vector<BindAgent>* rows) = 0;
};

// Told the outcome of one record's alert: none when it was posted.
using AgentOutcome = std::function<void(const BindAgent& agent, const Error& err)>;

// Where a run's alerts and its check-failure notice go: Discord, through
// the process's webhook client, in production (RunPosts).
class CheckDelivery {
 public:
  virtual ~CheckDelivery() = default;
  // How many of `rest`, the run's records still to be alerted in order, the
  // next message carries: 1 for a message of the first one alone, more (up
  // to 10) to pack them into one.
  virtual size_t NextMessageSize(std::span<const BindAgent> rest, std::string_view checkType,
                                 int minutesAfterReset) = 0;
  // Posts the alerts of `agents` as one message and tells `done` the outcome
  // of each, in order, once its records are written.
  virtual void SendAlerts(std::span<const BindAgent> agents, std::string_view checkType, int minutesAfterReset,
                          const AgentOutcome& done) = 0;
  // The query of the window [window_start, window_end) failed with `err`.
  virtual void QueryFailed(std::string_view checkType, WallTime window_start, WallTime window_end,
                           const Error& err) = 0;
};

// The figures of one finished run, for whoever watches the checks.
struct CheckOutcome {
  WallTime now;  // the run's wall-clock reading, UTC
  std::string_view check_type;
  bool query_failed = false;
  size_t found = 0;  // stuck records
  size_t sent = 0;   // alerts posted
  std::chrono::nanoseconds duration{0};  // from the run's start to its last record
  int rate_limited = 0;                  // 429 replies its posts met
  // With several instances: this instance's part; none when it runs alone.
  std::optional<HaPart> ha = std::nullopt;
  std::string query_error = {};  // the failed query's error text, as logged

  // Whether this instance ran the check itself (alone, or its part was to run it).
  bool ran_here() const { return !ha || *ha == HaPart::kRan || *ha == HaPart::kTookOver || *ha == HaPart::kUnguarded; }
  // The check is done: run here with its query working and every stuck
  // record's alert accepted, or completed by another instance.
  bool complete() const {
    if (ha && (*ha == HaPart::kGaveUp || *ha == HaPart::kStopped)) return false;
    return !query_failed && sent == found;
  }
};

// The check's collaborators.
struct CheckContext {
  Clock& clock;
  Logger& logger;
  StuckAgentSource& source;
  CheckDelivery& delivery;
};

// The query's deadline, counted from the moment it is issued.
inline constexpr std::chrono::seconds kStuckAgentQueryTimeout{30};

// The first instant of the minute a run due at `due` looks at.
WallTime WindowStart(int offsetMinutes, WallTime due);

// One run with the given collaborators, scheduled for `due`. The window is
// taken from `due`, so a run that starts late still looks at its own minute;
// "Current time" shows the clock. Returns the run's figures once it has
// written its last record.
CheckOutcome RunStuckAgentCheck(const CheckContext& ctx, int offsetMinutes, std::string_view checkType, WallTime due);

}  // namespace bam
