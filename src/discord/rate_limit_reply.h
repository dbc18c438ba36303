// What a webhook reply says about Discord's rate limits: the bucket state of
// the X-RateLimit-Remaining and X-RateLimit-Reset-After headers, and for a
// 429 the wait it asks for (the JSON body's "retry_after", else the
// Retry-After header, else one second) and whether it is global. Pure
// functions; a missing or malformed value is treated as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "http/https_post.h"

namespace bam {

// The longest wait for Discord's rate limit: a 429 asking for more is given
// up at once, and a bucket said to refill later than this is not believed.
constexpr std::chrono::minutes kLongestRetryWait{10};

// The bucket state a reply announces; both parts present or neither.
struct BucketHeaders {
  int64_t Remaining = 0;                   // posts left in the bucket
  std::chrono::nanoseconds ResetAfter{0};  // until the bucket refills, from the reply
};

// The reply's bucket state, or none when it lacks either header or its
// refill lies more than kLongestRetryWait ahead.
std::optional<BucketHeaders> ReadBucketHeaders(const HttpReply& reply);

// The request of a 429 reply.
struct RateLimited {
  std::chrono::nanoseconds Wait{0};  // at most kLongestRetryWait, unless TooLong
  bool TooLong = false;              // more than kLongestRetryWait was asked
  bool Global = false;               // the limit holds for every webhook of the process
};

// The wait and scope that a 429 `reply`, received at `now` on the wall
// clock, asks for.
RateLimited ReadRateLimited(const HttpReply& reply, WallTime now);

}  // namespace bam
