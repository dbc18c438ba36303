/*
 * Checks how rate-limit details are read from a reply, with no network and a fixed time.
 * ReadRateLimited turns a 429 into a wait, a global flag and a too-long flag, while
 * ReadBucketHeaders turns two headers into a remaining count and a refill time, or into nothing.
 * Both have a bound of ten minutes but treat what lies beyond it differently: the first caps the
 * wait at 600 s and sets the flag, the second discards the headers.
 */
#include "discord/rate_limit_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bam {
namespace {

using namespace std::chrono_literals;

HttpReply Reply(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply r;
  r.Status = 429;
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

// The wall clock when the replies are read: Fri, 31 Jan 2025 10:04:07 GMT.
const WallTime kNow = WallTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31)) + 10h + 4min + 7s;

// A source that can't be used falls through to the next one instead of failing. A retry_after of
// -3 beside a header of 4 gives 4 s, and an HTML page beside the header "soon" gives the default
// of 1 s.
TEST(RateLimitReplyTest, The429WaitComesFromTheBodyElseTheHeaderElseOneSecond) {
  struct Case {
    std::string name;
    HttpReply reply;
    std::chrono::nanoseconds wait;
    bool global;
    // Needed because the capped wait alone is ambiguous: 600.0 and 600.5 both give 600 s, and only
    // the second sets this flag.
    bool too_long;
  };
  // Dates are measured from kNow, 10:04:07: a header of 10:05:37 gives 90 s, and 11:04:07 is an
  // hour ahead and therefore capped.
  const std::vector<Case> cases = {
      {"Discord's body", Reply(R"({"message": "You are being rate limited.", "retry_after": 1.234, "global": false})"),
       1234ms, false, false},
      {"global", Reply(R"({"message": "x", "retry_after": 0.5, "global": true})"), 500ms, true, false},
      {"compact, keys in another order", Reply(R"({"global":true,"retry_after":2})"), 2s, true, false},
      {"line breaks and nested members first",
       Reply("{\n  \"errors\": {\"a\": [1, {\"b\": \"}\"}]},\n  \"retry_after\": 0.001\n}"), 1ms, false, false},
      {"body before header", Reply(R"({"retry_after": 0.25})", {{"Retry-After", "7"}}), 250ms, false, false},
      {"header alone", Reply("", {{"retry-after", "7"}}), 7s, false, false},
      {"negative retry_after", Reply(R"({"retry_after": -3})", {{"Retry-After", "4"}}), 4s, false, false},
      {"retry_after as a string", Reply(R"({"retry_after": "3"})", {{"Retry-After", "4"}}), 4s, false, false},
      {"body cut inside the number", Reply(R"({"retry_after": 0.)", {{"Retry-After", "4"}}), 4s, false, false},
      {"retry_after nested, not top level", Reply(R"({"x": {"retry_after": 9}})"), 1s, false, false},
      {"a page of HTML", Reply("<html>429</html>", {{"Retry-After", "soon"}}), 1s, false, false},
      {"nothing", Reply(""), 1s, false, false},
      {"over 60 s", Reply(R"({"retry_after": 60.5})"), 60500ms, false, false},
      {"exponent form", Reply(R"({"retry_after": 1e2})"), 100s, false, false},
      {"exactly 10 minutes", Reply(R"({"retry_after": 600.0})"), 600s, false, false},
      {"over 10 minutes", Reply(R"({"retry_after": 600.5})"), 600s, false, true},
      {"exponent form over 10 minutes", Reply(R"({"retry_after": 1.2e3})"), 600s, false, true},
      {"header over 10 minutes", Reply("", {{"Retry-After", "3600"}}), 600s, false, true},
      {"header as an HTTP date", Reply("", {{"Retry-After", "Fri, 31 Jan 2025 10:05:37 GMT"}}), 90s, false, false},
      {"header as an HTTP date over 10 minutes", Reply("", {{"Retry-After", "Fri, 31 Jan 2025 11:04:07 GMT"}}),
       600s, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RateLimited got = ReadRateLimited(c.reply, kNow);
    // Compared in nanoseconds without tolerance, so 1.234 has to come out as exactly 1,234,000,000
    // ns.
    EXPECT_EQ(got.Wait, c.wait);
    EXPECT_EQ(got.Global, c.global);
    EXPECT_EQ(got.TooLong, c.too_long);
  }
}

// The result is all or nothing: if either header is missing, malformed, negative or, for the
// refill, above 600 s, there is no value at all. A count of "0x" fails although it begins with a
// digit, so the whole text has to be a number.
TEST(RateLimitReplyTest, BucketStateNeedsBothHeaders) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    // When this is false the two values after it are fillers and are not compared.
    bool known;
    int64_t remaining;
    std::chrono::nanoseconds reset_after;
  };
  const std::vector<Case> cases = {
      {"both", {{"X-RateLimit-Remaining", "4"}, {"X-RateLimit-Reset-After", "1.875"}}, true, 4, 1875ms},
      {"lower-case names", {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset-after", "2"}}, true, 0, 2s},
      {"remaining alone", {{"X-RateLimit-Remaining", "0"}}, false, 0, 0s},
      {"reset-after alone", {{"X-RateLimit-Reset-After", "2"}}, false, 0, 0s},
      {"remaining not a number", {{"X-RateLimit-Remaining", "0x"}, {"X-RateLimit-Reset-After", "2"}}, false, 0, 0s},
      {"negative remaining", {{"X-RateLimit-Remaining", "-1"}, {"X-RateLimit-Reset-After", "2"}}, false, 0, 0s},
      {"negative reset-after", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "-2"}}, false, 0, 0s},
      {"reset-after of 10 minutes", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "600"}}, true, 0, 600s},
      {"reset-after beyond 10 minutes",
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "600.5"}},
       false,
       0,
       0s},
      {"reset-after of a day", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "86400"}}, false, 0, 0s},
      {"reset-after beyond a day",
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "90000"}},
       false,
       0,
       0s},
      {"none", {}, false, 0, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    // A success status, because bucket headers count on accepted posts too and not just on a 429.
    reply.Status = 204;
    reply.Headers = c.headers;
    const std::optional<BucketHeaders> got = ReadBucketHeaders(reply);
    ASSERT_EQ(got.has_value(), c.known);
    // The assertion above has already matched presence with the table, so an empty result here is
    // the expected one and only the dereferences must be skipped.
    if (!got) continue;
    EXPECT_EQ(got->Remaining, c.remaining);
    EXPECT_EQ(got->ResetAfter, c.reset_after);
  }
}

}  // namespace
}  // namespace bam
