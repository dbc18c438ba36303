/*
 * Reads waits from header text. ReadRetryAfter tries the value as seconds first, then as a date
 * that it turns into a wait from `now`. The parsers keep no state and answer nullopt for text they
 * cannot read.
 */
#include "http/http_date.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace bam {
namespace {

using std::chrono::nanoseconds;

// A number of decimal digits, and only that.
std::optional<int> Digits(std::string_view s) {
  int value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars accepts a minus sign and stops quietly at the first non-digit, so both are checked
  // here: "-5" and "5x" give nothing.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s.front() == '-') return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> ParseSeconds(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A digit at both ends rules out "-1", ".5", "1." and the words "inf" and "nan", which
  // from_chars would otherwise take.
  if (text.empty() || !digit(text.front()) || !digit(text.back())) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<WallTime> ParseHttpDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string_view> tokens;
  // Splits at blanks, commas and hyphens, so all three date forms yield similar tokens.
  // Neighbouring separators, as in ", " or a double blank, add no empty token.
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
    // Tokens are told apart by shape, not position, since the year comes before the time in two
    // forms and after it in the third.
    if (t.size() == 8 && t[2] == ':' && t[5] == ':') {
      hour = Digits(t.substr(0, 2));
      minute = Digits(t.substr(3, 2));
      second = Digits(t.substr(6, 2));
    } else if (const auto m = std::find(kMonths.begin(), kMonths.end(), t); m != kMonths.end()) {
      month = static_cast<int>(m - kMonths.begin()) + 1;
    } else if (const std::optional<int> n = Digits(t); n && t.size() == 4) {
      year = n;
    } else if (n && day && t.size() == 2) {
      // Two digits mean a year only once the day is known: in "06-Nov-94", 06 is the day and 94
      // becomes 1994, while 69 would become 2069.
      year = *n + (*n < 70 ? 2000 : 1900);  // the obsolete two-digit year
    } else if (n && !day && t.size() <= 2) {
      day = n;
    } else {
      return std::nullopt;
    }
  }
  // Second 60 is let through for a leap second; the sum below carries it into the next minute.
  if (!day || !month || !year || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the month lacks, such as 30 Feb.
  if (!date.ok()) return std::nullopt;
  return WallTime(std::chrono::sys_days(date)) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

std::optional<nanoseconds> ReadRetryAfter(const HttpReply& reply, WallTime now) {
  const std::optional<std::string> header = reply.Header("Retry-After");
  if (!header) return std::nullopt;
  if (const std::optional<double> seconds = ParseSeconds(*header)) {
    // The cap keeps the product at 1e18 at most, within int64_t; "1.5" gives 1500000000 ns.
    return nanoseconds(static_cast<int64_t>(std::min(*seconds, 1e9) * 1e9));
  }
  const std::optional<WallTime> at = ParseHttpDate(*header);
  if (!at) return std::nullopt;
  return std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(*at - now));
}

}  // namespace bam
