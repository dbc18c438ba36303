// The service's figures for Prometheus, in the text exposition format that
// the node exporter's textfile collector reads: what runs (version, start,
// schedule, next check), the last check of each type (when, whether it
// succeeded, how long it took, how many records were stuck) and counters
// since the start (checks by result, alerts sent and failed, 429 replies,
// heartbeat failures). Thread-safe: overlapping checks report at once.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "check/run.h"

namespace bam {

class ServiceMetrics {
 public:
  // `instance`, where not empty, labels every sample (monitor="NAME"), so
  // that several instances' files can be read together.
  ServiceMetrics(std::string_view version, WallTime started, std::string instance = {})
      : version_(version), started_(started), instance_(std::move(instance)) {}

  // The schedule built at start-up: `checks_per_day` daily jobs.
  void Scheduled(size_t checks_per_day);
  // One check run that ended with `outcome`.
  void CheckRan(const CheckOutcome& outcome);
  // One heartbeat ping that failed.
  void HeartbeatFailed();

  // The exposition, every family with its # HELP and # TYPE lines; the next
  // check is left out when none is due, a check type's last-check gauges
  // until it first ran.
  std::string Exposition(std::optional<WallTime> next_check) const;

 private:
  struct LastCheck {
    WallTime at;
    bool success = false;
    std::chrono::nanoseconds duration{0};
    size_t stuck = 0;
  };
  // Checks by check label ("first", "second") and result ("ok", "query_failed", "alerts_failed").
  using ResultCounts = std::map<std::pair<std::string, std::string>, uint64_t>;

  const std::string version_;
  const WallTime started_;
  const std::string instance_;
  mutable std::mutex mu_;
  size_t checks_per_day_ = 0;
  std::map<std::string, LastCheck> last_;  // by check label
  ResultCounts checks_;
  uint64_t alerts_sent_ = 0;
  uint64_t alerts_failed_ = 0;
  uint64_t rate_limited_ = 0;
  uint64_t heartbeat_failures_ = 0;
};

}  // namespace bam
