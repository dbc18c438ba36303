/*
 * Converts date-time values to the server's text forms and parses such text back into digits.
 * Fractions are whole nanoseconds or microseconds, so both directions depend on padding to a fixed
 * width. The parser checks shape, not ranges: month 13 and the date 0000-00-00 both pass.
 */
#include "database/date_time_text.h"

#include <charconv>

#include <fmt/format.h>


namespace bam {

namespace {

// ".fraction" of `value` with `width` digits, trailing zeros removed; empty for 0.
std::string Fraction(int64_t value, int width) {
  // Without this, trimming would remove every zero and leave a lone ".".
  if (value == 0) return "";
  // Padding comes before trimming: 5000 at width 6 becomes "005000", then ".005".
  std::string digits = fmt::format("{:0{}d}", value, width);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

std::string Date(const WallDigits& d) { return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day); }

std::string TimeOfDay(const WallDigits& d) { return fmt::format("{:02d}:{:02d}:{:02d}", d.hour, d.minute, d.second); }

}  // namespace

std::string FormatDateTimeArgument(WallTime t, const Zone& zone) {
  // Rounding down keeps the remainder positive before 1970: -0.25 s gives -1 s and 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
  const WallDigits local = zone.Calendar(t);
  if (local.hour == 0 && local.minute == 0 && local.second == 0 && nanos == 0) return Date(local);
  return Date(local) + " " + TimeOfDay(local) + Fraction(nanos, 9);
}

std::string FormatWallDigits(const WallDigits& digits) {
  return Date(digits) + " " + TimeOfDay(digits) + Fraction(digits.microsecond, 6);
}

namespace {

// Reads exactly `width` decimal digits at `*pos` and advances it.
bool Digits(std::string_view text, size_t* pos, size_t width, int* out) {
  if (*pos + width > text.size()) return false;
  for (size_t i = 0; i < width; ++i) {
    if (text[*pos + i] < '0' || text[*pos + i] > '9') return false;
  }
  // The result needs no check: the characters are known digits, and the widths used here, at most
  // 6, fit an int.
  std::from_chars(text.data() + *pos, text.data() + *pos + width, *out);
  *pos += width;
  return true;
}

bool Literal(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

std::optional<WallDigits> ParseDateTimeText(std::string_view text) {
  WallDigits d;
  size_t pos = 0;
  if (!Digits(text, &pos, 4, &d.year) || !Literal(text, &pos, '-') || !Digits(text, &pos, 2, &d.month) ||
      !Literal(text, &pos, '-') || !Digits(text, &pos, 2, &d.day)) {
    return std::nullopt;
  }
  if (pos == text.size()) return d;
  if (!Literal(text, &pos, ' ') || !Digits(text, &pos, 2, &d.hour) || !Literal(text, &pos, ':') ||
      !Digits(text, &pos, 2, &d.minute) || !Literal(text, &pos, ':') || !Digits(text, &pos, 2, &d.second)) {
    return std::nullopt;
  }
  if (pos == text.size()) return d;
  if (!Literal(text, &pos, '.')) return std::nullopt;
  const size_t width = text.size() - pos;
  int fraction = 0;
  if (width == 0 || width > 6 || !Digits(text, &pos, width, &fraction)) return std::nullopt;
  // Scales to microseconds by the digits given: ".5" is read as 5 and becomes 500000.
  for (size_t i = width; i < 6; ++i) fraction *= 10;
  d.microsecond = fraction;
  return d;
}

std::string FormatTimeValue(bool negative, unsigned hours, unsigned minutes, unsigned seconds,
                            unsigned long microseconds, unsigned decimals) {
  std::string text = fmt::format("{}{:02d}:{:02d}:{:02d}", negative ? "-" : "", hours, minutes, seconds);
  if (decimals > 6) {
    if (microseconds == 0) return text;
    decimals = 6;
  }
  if (decimals == 0) return text;
  // The fraction is cut, not rounded: 1500 microseconds with 3 decimals give "001500", then
  // ".001".
  std::string fraction = fmt::format("{:06d}", microseconds);
  return text + "." + fraction.substr(0, decimals);
}

}  // namespace bam
