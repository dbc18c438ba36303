// What a webhook reply says about Discord's rate limits: the bucket state of
// the X-RateLimit-Remaining and X-RateLimit-Reset-After headers, and for a
// 429 the wait it asks for (the JSON body's "retry_after", else the
// Retry-After header, else one second) and whether it is global. Pure
// functions; a missing or malformed value is treated as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "discord/https_post.h"

namespace bam {

// The bucket state a reply announces; both parts present or neither.
struct BucketHeaders {
  int64_t Remaining = 0;                   // posts left in the bucket
  std::chrono::nanoseconds ResetAfter{0};  // until the bucket refills, from the reply
};

// The reply's bucket state, or none when it lacks either header.
std::optional<BucketHeaders> ReadBucketHeaders(const HttpReply& reply);

// The request of a 429 reply.
struct RateLimited {
  std::chrono::nanoseconds Wait{0};  // at most kLongestRetryWait, unless TooLong
  bool TooLong = false;              // more than kLongestRetryWait was asked
  bool Global = false;               // the limit holds for every webhook of the process
};

// The longest wait a 429 may ask for before the post is given up at once.
constexpr std::chrono::seconds kLongestRetryWait{60};

// The wait and scope that a 429 `reply` asks for.
RateLimited ReadRateLimited(const HttpReply& reply);

}  // namespace bam
