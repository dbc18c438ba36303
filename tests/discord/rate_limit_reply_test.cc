#include "discord/rate_limit_reply.h"

#include <gtest/gtest.h>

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

TEST(RateLimitReplyTest, The429WaitComesFromTheBodyElseTheHeaderElseOneSecond) {
  struct Case {
    std::string name;
    HttpReply reply;
    std::chrono::nanoseconds wait;
    bool global;
    bool too_long;
  };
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
      {"exactly 60 s", Reply(R"({"retry_after": 60.0})"), 60s, false, false},
      {"over 60 s", Reply(R"({"retry_after": 60.5})"), 60s, false, true},
      {"exponent form", Reply(R"({"retry_after": 1.2e3})"), 60s, false, true},
      {"header over 60 s", Reply("", {{"Retry-After", "3600"}}), 60s, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RateLimited got = ReadRateLimited(c.reply);
    EXPECT_EQ(got.Wait, c.wait);
    EXPECT_EQ(got.Global, c.global);
    EXPECT_EQ(got.TooLong, c.too_long);
  }
}

TEST(RateLimitReplyTest, BucketStateNeedsBothHeaders) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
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
    reply.Status = 204;
    reply.Headers = c.headers;
    const std::optional<BucketHeaders> got = ReadBucketHeaders(reply);
    ASSERT_EQ(got.has_value(), c.known);
    if (!got) continue;
    EXPECT_EQ(got->Remaining, c.remaining);
    EXPECT_EQ(got->ResetAfter, c.reset_after);
  }
}

}  // namespace
}  // namespace bam
