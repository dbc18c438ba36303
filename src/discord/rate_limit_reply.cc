#include "discord/rate_limit_reply.h"

#include <charconv>
#include <cmath>
#include <string>

namespace bam {
namespace {

using std::chrono::nanoseconds;

// A non-negative, finite number of seconds written as a JSON number or a
// header value; none for anything else.
std::optional<double> ParseSeconds(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || !digit(text.front()) || !digit(text.back())) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Whole nanoseconds of `seconds`, which is at most kLongestRetryWait.
nanoseconds ToNanoseconds(double seconds) { return nanoseconds(std::llround(seconds * 1e9)); }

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
  // A bucket that claims to refill only after a day is no bucket we know.
  if (!seconds || *seconds > 86400) return std::nullopt;
  return BucketHeaders{left, ToNanoseconds(*seconds)};
}

RateLimited ReadRateLimited(const HttpReply& reply) {
  std::optional<double> seconds;
  RateLimited limited;
  TopLevelMembers(reply.Body).ForEach([&](const std::string& key, std::string_view value) {
    if (key == "retry_after") seconds = ParseSeconds(value);
    if (key == "global") limited.Global = value == "true";
  });
  if (!seconds) {
    if (const std::optional<std::string> header = reply.Header("Retry-After")) seconds = ParseSeconds(*header);
  }
  if (!seconds) seconds = 1.0;
  if (*seconds > static_cast<double>(kLongestRetryWait.count())) {
    limited.TooLong = true;
    limited.Wait = kLongestRetryWait;
    return limited;
  }
  limited.Wait = ToNanoseconds(*seconds);
  return limited;
}

}  // namespace bam
