/*
 * Decides whether a failed post is tried again and how long to wait first. NextWait turns down
 * failures that are not transient, picks a 503's Retry-After or the jittered back-off, then has
 * the shared budget grant it.
 */
#include "http/transient_retry.h"

#include <algorithm>
#include <random>

#include "http/http_date.h"

namespace bam {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

RetryJitter RandomJitter() {
  return [] {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
  };
}

bool IsTransientFailure(const Error& err, const HttpReply& reply) {
  if (err) return err.Is(ErrorCode::kBadConnection) || err.Is(ErrorCode::kDeadlineExceeded);
  return reply.Status == 500 || reply.Status == 502 || reply.Status == 503 || reply.Status == 504;
}

std::optional<nanoseconds> TransientRetry::NextWait(const Error& err, const HttpReply& reply, WallTime now) {
  if (!IsTransientFailure(err, reply)) return std::nullopt;
  std::optional<nanoseconds> wait;
  if (!err && reply.Status == 503) {
    wait = ReadRetryAfter(reply, now);
    if (wait && *wait > kLongestServerRetryAfter) wait.reset();
    // Never less than the first back-off, so that "Retry-After: 0" cannot
    // make a busy loop.
    if (wait) wait = std::max<nanoseconds>(*wait, kFirstBackoff);
  }
  if (!wait) {
    // With the 1 s back-off, a jitter of 0.5 takes 10% off and gives 900 ms; the clamp holds a
    // caller's own jitter function to the 20%.
    const double jitter = std::clamp(jitter_(), 0.0, 1.0);
    wait = std::chrono::round<milliseconds>(std::chrono::duration<double, std::nano>(
        static_cast<double>(backoff_.count()) * (1.0 - kBackoffJitter * jitter)));
  }
  // Doubled even after a Retry-After wait: 1, 2, 4, 8, then 15 s.
  backoff_ = std::min<nanoseconds>(backoff_ * 2, kLongestBackoff);
  const nanoseconds taken = budget_.Take(*wait);
  if (taken <= nanoseconds(0)) return std::nullopt;
  return taken;
}

}  // namespace bam
