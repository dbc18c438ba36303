// The checks' dead man's switch: an outside heartbeat monitor pinged when a
// run begins (<url>/start), when it ends (<url> when the check is done, else
// <url>/fail, the run's summary as a text/plain body) and when start-up fails
// fatally (<url>/fail, the fatal record as the body), so that a host that is
// down, a crash loop or a hung check reaches someone. A ping never fails or
// changes a check: a failed one is one warning record. The URL is a secret
// like the webhook's (the monitor's token is in its path): no record, error
// text or status line holds it. Posts go through the service's HTTPS client
// (proxies, trusted roots, User-Agent); a redirect, 301, 302 and 303
// included, is followed with the POST and its body. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/logger.h"
#include "base/stop_deadline.h"
#include "check/run.h"
#include "http/https_post.h"
#include "http/transient_retry.h"

namespace bam {

// The start ping: one attempt of at most this long.
inline constexpr std::chrono::seconds kStartPingTimeout{2};
// The end ping: each attempt at most kEndPingAttempt, transient faults tried
// again, all of it within kEndPingBound.
inline constexpr std::chrono::seconds kEndPingAttempt{10};
inline constexpr std::chrono::seconds kEndPingBound{30};
// The ping of a fatal start-up, in all.
inline constexpr std::chrono::seconds kFatalPingBound{5};

// "<url>/start" and the like: `suffix` ("/start", "/fail", or empty)
// appended to the URL's path, ahead of a query it may have.
std::string PingURL(std::string_view url, std::string_view suffix);

// The body of a run's end ping, the run's summary that the monitor keeps as
// its log: "Second Check 10:08 UTC: 3 stuck, 2/3 alerts sent", "First Check
// 10:04 UTC: query failed: <query_error>", "First Check 10:04 UTC (took
// over): ...", "First Check 10:04 UTC: skipped".
// An instance's name leads ("staging: Second Check ...").
std::string HeartbeatBody(const CheckOutcome& outcome, std::string_view query_error, std::string_view instance = {});

class Heartbeat {
 public:
  // `clock`, `logger` and `stop` must outlive the heartbeat; `jitter`
  // shortens the retry waits.
  Heartbeat(std::string url, HttpEnvironment env, Clock& clock, Logger& logger, StopDeadline& stop,
            RetryJitter jitter = RandomJitter())
      : url_(std::move(url)), env_(std::move(env)), clock_(clock), logger_(logger), stop_(stop), jitter_(jitter) {}

  // A run begins. True when the monitor accepted the ping.
  bool PingStart() const;
  // A run ended: `done` tells whether it did its job (its query worked and
  // every alert was accepted); `body` (HeartbeatBody) is what the monitor
  // keeps of the run. True when the monitor accepted the ping.
  bool PingEnd(bool done, std::string_view body) const;
  // Start-up failed with the fatal `record`: one ping to <url>/fail.
  void PingFatal(std::string_view record) const;

 private:
  // Posts `body` to `url` within `attempt` per try and `bound` in all,
  // retrying transient faults when `retry`; a failure is logged.
  bool Ping(const std::string& url, std::string_view body, std::chrono::nanoseconds attempt,
            std::chrono::nanoseconds bound, bool retry) const;
  // One POST; its error, or the monitor's refusal as an error.
  Error Post(const std::string& url, std::string_view body, MonoTime deadline, HttpReply* reply) const;

  const std::string url_;
  const HttpEnvironment env_;
  Clock& clock_;
  Logger& logger_;
  StopDeadline& stop_;
  const RetryJitter jitter_;
};

}  // namespace bam
