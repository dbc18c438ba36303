// Who watches the checks from outside the channel: the service manager's
// status line, and, where the configuration names them, a heartbeat monitor
// (heartbeat.url) and a Prometheus textfile (metrics.textfile). Told when the
// schedule is built, when each run begins and ends, and when start-up fails
// fatally. With neither key set it sends no request and writes no file.
// Thread-safe: overlapping runs report at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/logger.h"
#include "base/systemd_notify.h"
#include "check/check.h"
#include "check/run.h"
#include "database/settings.h"
#include "http/https_post.h"
#include "watch/heartbeat.h"
#include "watch/metrics.h"
#include "watch/settings.h"

namespace bam {

// The mode of the metrics file: the node exporter reads it as another user.
inline constexpr mode_t kMetricsFileMode = 0644;

class CheckWatch final : public CheckWatcher {
 public:
  // What the watch reads of the configuration; must outlive it.
  struct Settings {
    const HeartbeatSettings& heartbeat;
    const MetricsSettings& metrics;
    const DatabaseSettings& login;  // taken out of the texts that leave the service
    std::string instance = {};      // named in the status line, the heartbeat's body and the metrics
  };

  // `settings`, `notifier` and `logger` must outlive the watch; `env` names
  // the heartbeat's proxies and trusted roots; `next_check` tells when the
  // next check is due. `started` is the process's start.
  CheckWatch(const Settings& settings, HttpEnvironment env, const SystemdNotifier& notifier, Logger& logger,
             WallTime started, std::function<std::optional<WallTime>()> next_check);

  // The schedule is built with `jobs` daily jobs: the metrics file's first
  // writing. Its error is fatal to start-up (the folder does not exist or
  // cannot be written).
  Error Scheduled(size_t jobs);
  // The heartbeat's start ping, counted in the metrics when it fails (the
  // file shows it with the run's end).
  void CheckStarted(std::string_view checkType) override;
  // The heartbeat's end ping, the metrics file, then the status line.
  void CheckEnded(const CheckOutcome& outcome) override;
  // Start-up failed: writes `record`, pings the heartbeat's /fail with it
  // (bounded) and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view record) const;

  // The status line after start-up.
  std::string StartupStatus(size_t jobs, std::optional<WallTime> next_check) const;

 private:
  // Writes the metrics file; the caller holds metrics_mu_.
  Error WriteMetrics() const;

  const Settings settings_;
  const SystemdNotifier& notifier_;
  Logger& logger_;
  const std::function<std::optional<WallTime>()> next_check_;
  std::optional<Heartbeat> heartbeat_;
  std::unique_ptr<ServiceMetrics> metrics_;
  // One writer of the metrics file at a time, so that runs ending together
  // neither share its temporary file nor leave the older figures last.
  std::mutex metrics_mu_;
};

}  // namespace bam
