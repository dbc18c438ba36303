#include "discord/rate_limit_reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "http/http_date.h"

namespace bam {
namespace {

using std::chrono::nanoseconds;

// Whole nanoseconds of `seconds`, which is at most kLongestRetryWait.
nanoseconds ToNanoseconds(double seconds) { return nanoseconds(std::llround(seconds * 1e9)); }

constexpr double kLongestSeconds = std::chrono::duration<double>(kLongestRetryWait).count();

// A small reader of the one JSON object Discord sends with a 429, enough to
// find two of its top-level members; anything it cannot follow ends the read.
class TopLevelMembers {
 public:
  explicit TopLevelMembers(std::string_view text) : s_(text) {}

  // Calls `member(key, raw_value)` for each top-level member in turn, where
  // raw_value is the value's text (a string value keeps its quotes).
  template <typename F>
  void ForEach(F member) {
    Blank();
    if (!Eat('{')) return;
    for (;;) {
      Blank();
      std::string key;
      if (!String(&key)) return;
      Blank();
      if (!Eat(':')) return;
      Blank();
      const size_t start = i_;
      if (!SkipValue(0)) return;
      const std::string_view value = s_.substr(start, i_ - start);
      Blank();
      // Only a member that is complete counts: a body cut short may end
      // inside a number.
      if (i_ >= s_.size() || (s_[i_] != ',' && s_[i_] != '}')) return;
      member(key, value);
      if (!Eat(',')) return;
    }
  }

 private:
  static constexpr int kMaxDepth = 32;

  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A string; its text, escapes left as written, into `out` when given.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    if (i_ >= s_.size()) return false;
    if (out != nullptr) out->assign(s_.substr(start, i_ - start));
    ++i_;
    return true;
  }
  bool SkipValue(int depth) {
    if (i_ >= s_.size() || depth > kMaxDepth) return false;
    const char c = s_[i_];
    if (c == '"') return String(nullptr);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      Blank();
      if (Eat(close)) return true;
      for (;;) {
        if (c == '{') {
          if (!String(nullptr)) return false;
          Blank();
          if (!Eat(':')) return false;
          Blank();
        }
        if (!SkipValue(depth + 1)) return false;
        Blank();
        if (Eat(close)) return true;
        if (!Eat(',')) return false;
        Blank();
      }
    }
    // A number or a literal: up to the next delimiter.
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' && s_[i_] != '\t' &&
           s_[i_] != '\n' && s_[i_] != '\r') {
      ++i_;
    }
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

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
  TopLevelMembers(reply.Body).ForEach([&](const std::string& key, std::string_view value) {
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
