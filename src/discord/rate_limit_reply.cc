#include "discord/rate_limit_reply.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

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

constexpr double kLongestSeconds = std::chrono::duration<double>(kLongestRetryWait).count();

// A number of decimal digits, and only that.
std::optional<int> Digits(std::string_view s) {
  int value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s.front() == '-') return std::nullopt;
  return value;
}

// An HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37
// 1994". The weekday is not checked.
std::optional<WallTime> ParseHttpDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string_view> tokens;
  for (size_t i = 0; i < text.size();) {
    const size_t end = text.find_first_of(" ,-", i);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > i) tokens.push_back(text.substr(i, stop - i));
    i = stop + 1;
  }
  std::optional<int> day, month, year, hour, minute, second;
  for (size_t k = 1; k < tokens.size(); ++k) {  // the first is the weekday
    const std::string_view t = tokens[k];
    if (t == "GMT") continue;
    if (t.size() == 8 && t[2] == ':' && t[5] == ':') {
      hour = Digits(t.substr(0, 2));
      minute = Digits(t.substr(3, 2));
      second = Digits(t.substr(6, 2));
    } else if (const auto m = std::find(kMonths.begin(), kMonths.end(), t); m != kMonths.end()) {
      month = static_cast<int>(m - kMonths.begin()) + 1;
    } else if (const std::optional<int> n = Digits(t); n && t.size() == 4) {
      year = n;
    } else if (n && day && t.size() == 2) {
      year = *n + (*n < 70 ? 2000 : 1900);  // the obsolete two-digit year
    } else if (n && !day && t.size() <= 2) {
      day = n;
    } else {
      return std::nullopt;
    }
  }
  if (!day || !month || !year || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return WallTime(std::chrono::sys_days(date)) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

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

std::optional<nanoseconds> ReadRetryAfter(const HttpReply& reply, WallTime now) {
  const std::optional<std::string> header = reply.Header("Retry-After");
  if (!header) return std::nullopt;
  if (const std::optional<double> seconds = ParseSeconds(*header)) {
    return nanoseconds(static_cast<int64_t>(std::min(*seconds, 1e9) * 1e9));
  }
  const std::optional<WallTime> at = ParseHttpDate(*header);
  if (!at) return std::nullopt;
  return std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(*at - now));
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
