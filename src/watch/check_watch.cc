/*
 * Passes each event of a check run on to the outside, through two optional members: heartbeat_ and
 * metrics_ exist only when their setting is not empty. When a run ends, the ping goes first,
 * because its result feeds both the failure counter and the status line.
 */
#include "watch/check_watch.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/stop_deadline.h"
#include "base/version.h"
#include "database/errors.h"
#include "watch/status_line.h"

namespace bam {

CheckWatch::CheckWatch(const Settings& settings, HttpEnvironment env, const SystemdNotifier& notifier, Logger& logger,
                       WallTime started, std::function<std::optional<WallTime>()> next_check)
    : settings_(settings), notifier_(notifier), logger_(logger), next_check_(std::move(next_check)) {
  if (!settings.heartbeat.URL.empty()) {
    heartbeat_.emplace(settings.heartbeat.URL, std::move(env), SystemClock(), logger, ProcessStopDeadline());
  }
  if (!settings.metrics.Textfile.empty()) {
    metrics_ = std::make_unique<ServiceMetrics>(kProjectVersion, started, settings.instance);
  }
}

// Needs metrics_ to be set, which both callers check first.
Error CheckWatch::WriteMetrics() const {
  return WriteFileAtomically(settings_.metrics.Textfile, metrics_->Exposition(next_check_()), kMetricsFileMode);
}

Error CheckWatch::Scheduled(size_t jobs) {
  if (!metrics_) return Error();
  std::lock_guard lock(metrics_mu_);
  metrics_->Scheduled(jobs);
  return WriteMetrics();
}

void CheckWatch::CheckStarted(std::string_view) {
  // Counted without metrics_mu_: ServiceMetrics has a lock of its own, and no file is written
  // here.
  if (heartbeat_ && !heartbeat_->PingStart() && metrics_) metrics_->HeartbeatFailed();
}

void CheckWatch::CheckEnded(const CheckOutcome& outcome) {
  std::optional<bool> pinged;
  if (heartbeat_) {
    // The body leaves the service: the database login is taken out.
    pinged = heartbeat_->PingEnd(outcome.complete(),
                                 HeartbeatBody(outcome, RedactLogin(outcome.query_error, settings_.login),
                                               settings_.instance));
  }
  if (metrics_) {
    // Taken only after the ping, which may last up to kEndPingBound (30 seconds), so that runs
    // ending together do not wait for each other's ping.
    std::lock_guard lock(metrics_mu_);
    metrics_->CheckRan(outcome);
    // Without a heartbeat `pinged` is empty, which does not equal false, so nothing is counted.
    if (pinged == false) metrics_->HeartbeatFailed();
    if (Error err = WriteMetrics()) logger_.Logf("[WARN] Metrics file not written: {}", err.message());
  }
  notifier_.Notify("STATUS=" + CheckStatus(outcome, pinged, next_check_(), settings_.instance));
}

std::string CheckWatch::StartupStatus(size_t jobs, std::optional<WallTime> next_check) const {
  return bam::StartupStatus(jobs, next_check, settings_.instance);
}

void CheckWatch::Fatal(std::string_view record) const {
  logger_.Log(record);
  if (heartbeat_) heartbeat_->PingFatal(RedactLogin(record, settings_.login));
  ::_exit(1);
}

}  // namespace bam
