// The waits an HTTP reply names: seconds, HTTP dates and Retry-After.
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bam {
namespace {

using namespace std::chrono_literals;

// The wall clock when the replies are read: Fri, 31 Jan 2025 10:04:07 GMT.
const WallTime kNow = WallTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31)) + 10h + 4min + 7s;

// An answer with status 503 and just the given headers; called without an argument it has none,
// which the "none" row needs.
HttpReply Reply(std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply r;
  r.Status = 503;
  r.Headers = std::move(headers);
  return r;
}

TEST(HttpDateTest, RetryAfterIsSecondsOrAnHttpDate) {
  struct Case {
    std::string name;
    std::string header;  // empty: none
    // Empty when the header gives no usable wait. That differs from 0s, which a date already
    // passed yields: it was understood, and the wait is over.
    std::optional<std::chrono::nanoseconds> wait;
  };
  const std::vector<Case> cases = {
      {"whole seconds", "3", 3s},
      {"fraction", "1.5", 1500ms},
      {"IMF-fixdate", "Fri, 31 Jan 2025 10:04:37 GMT", 30s},
      {"obsolete RFC 850 form", "Friday, 31-Jan-25 10:04:37 GMT", 30s},
      {"obsolete asctime form", "Fri Jan 31 10:04:37 2025", 30s},
      {"a day in one digit, asctime", "Sat Feb  1 10:04:07 2025", 24h},
      {"a date that has passed", "Fri, 31 Jan 2025 10:00:00 GMT", 0s},
      {"no such day", "Fri, 31 Feb 2025 10:04:37 GMT", std::nullopt},
      {"no time of day", "Fri, 31 Jan 2025 GMT", std::nullopt},
      {"a word", "soon", std::nullopt},
      {"negative", "-3", std::nullopt},
      {"none", "", std::nullopt},
  };
  // Dates count from kNow, 10:04:07, so 10:04:37 is a wait of 30s and the same time on 1 February
  // is 24h.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text leaves the header out altogether instead of sending it with an empty value.
    const HttpReply reply = c.header.empty() ? Reply() : Reply({{"Retry-After", c.header}});
    EXPECT_EQ(ReadRetryAfter(reply, kNow), c.wait);
  }
}

}  // namespace
}  // namespace bam
