#include "discord/rate_limit_reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "discord/json_members.h"
#include "http/http_date.h"

namespace bam {
namespace {

using std::chrono::nanoseconds;

// Whole nanoseconds of `seconds`, which is at most kLongestRetryWait.
nanoseconds ToNanoseconds(double seconds) { return nanoseconds(std::llround(seconds * 1e9)); }

constexpr double kLongestSeconds = std::chrono::duration<double>(kLongestRetryWait).count();

}  // namespace

std::optional<BucketHeaders> ReadBucketHeaders(const HttpReply& reply) {
  const std::optional<std::string> remaining = reply.Header("X-RateLimit-Remaining");
  const std::optional<std::string> reset_after = reply.Header("X-RateLimit-Reset-After");
  if (!remaining || !reset_after) return std::nullopt;
  int64_t left = 0;
  const auto [end, ec] = std::from_chars(remaining->data(), remaining->data() + remaining->size(), left);
  if (ec != std::errc() || end != remaining->data() + remaining->size() || left < 0) return std::nullopt;
  const std::optional<double> seconds = ParseSeconds(*reset_after);
  // A bucket that claims to refill only after so long is no bucket we know:
  // the post goes out, and a 429 would say how long to wait.
  if (!seconds || *seconds > kLongestSeconds) return std::nullopt;
  return BucketHeaders{left, ToNanoseconds(*seconds)};
}

RateLimited ReadRateLimited(const HttpReply& reply, WallTime now) {
  std::optional<double> seconds;
  RateLimited limited;
  ForEachTopLevelMember(reply.Body, [&](std::string_view key, std::string_view value) {
    if (key == "retry_after") seconds = ParseSeconds(value);
    if (key == "global") limited.Global = value == "true";
  });
  std::optional<nanoseconds> wait;
  if (seconds) {
    wait = *seconds > kLongestSeconds ? nanoseconds::max() : ToNanoseconds(*seconds);
  } else {
    wait = ReadRetryAfter(reply, now);
  }
  if (!wait) wait = std::chrono::seconds(1);
  if (*wait > kLongestRetryWait) {
    limited.TooLong = true;
    limited.Wait = kLongestRetryWait;
    return limited;
  }
  limited.Wait = *wait;
  return limited;
}

}  // namespace bam
