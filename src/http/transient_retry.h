// The rule for transient faults of an HTTPS post, for every delivery over
// the HTTPS client (webhook messages, pings): which failed attempts are
// tried again (replies 500, 502, 503 and 504, and failures before any reply
// status: a connection refused or reset, a TLS handshake cut off, the time
// limit of an attempt), and the wait before each next attempt: 1 s doubling
// up to 15 s, each shortened by up to 20% at random, or instead a 503's
// Retry-After of 1 s to 60 s (a shorter one waits 1 s); every wait taken
// from a RetryBudget. One
// TransientRetry per delivery; not for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "http/https_post.h"
#include "http/retry_budget.h"

namespace bam {

inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kLongestBackoff{15};
// A 503's Retry-After up to this replaces the back-off.
inline constexpr std::chrono::seconds kLongestServerRetryAfter{60};
// The largest share of a back-off wait that the jitter takes off it.
inline constexpr double kBackoffJitter = 0.2;

// A fraction from 0 (inclusive) to 1 (exclusive): how much of the jitter a
// back-off wait gets.
using RetryJitter = std::function<double()>;
// Uniformly random fractions, from a generator of each thread's own.
RetryJitter RandomJitter();

// Whether an attempt failed transiently: with `err` when no reply came, else
// with the status of `reply`.
bool IsTransientFailure(const Error& err, const HttpReply& reply);

class TransientRetry {
 public:
  TransientRetry(RetryBudget& budget, RetryJitter jitter) : budget_(budget), jitter_(std::move(jitter)) {}

  // The wait before another attempt after one that failed with `err`, else
  // with `reply` received at `now` on the wall clock; none when the failure
  // is not transient or the budget is spent. The wait, whole milliseconds,
  // is taken from the budget (what is left of it, when that is less).
  std::optional<std::chrono::nanoseconds> NextWait(const Error& err, const HttpReply& reply, WallTime now);

 private:
  RetryBudget& budget_;
  RetryJitter jitter_;
  std::chrono::nanoseconds backoff_{kFirstBackoff};
};

}  // namespace bam
