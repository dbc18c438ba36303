// The waits an HTTP reply names in its headers: a number of seconds, an HTTP
// date, and the Retry-After header that holds either. Pure functions; a
// missing or malformed value is treated as absent.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "http/https_post.h"

namespace bam {

// A non-negative, finite number of seconds as a header value or a JSON
// number writes it ("3", "1.5", blanks around allowed); none for anything
// else.
std::optional<double> ParseSeconds(std::string_view text);

// An HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37
// 1994". The weekday is not checked.
std::optional<WallTime> ParseHttpDate(std::string_view text);

// The wait a Retry-After header of `reply` asks for: a number of seconds, or
// an HTTP date read against `now` (zero once it has passed). None without a
// readable header.
std::optional<std::chrono::nanoseconds> ReadRetryAfter(const HttpReply& reply, WallTime now);

}  // namespace bam
