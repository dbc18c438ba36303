/*
 * Converts durations to text and back, working on unsigned nanoseconds with the sign kept apart.
 * Formatting picks the unit by magnitude and produces decimals with integer division, so nothing
 * is rounded. Parsing adds up number and unit pairs and gives none as soon as the sum would leave
 * the range.
 */
#include "base/duration_format.h"

#include <cstdint>
#include <limits>

namespace bam {
namespace {

// Appends `v / 10^precision` with its fraction, trailing zeros dropped.
void AppendFixed(std::string* out, uint64_t v, int precision) {
  // Digits come off the low end, so the fraction is built back to front and zeros are skipped
  // until the first other digit: 1500 with precision 3 drops two zeros, keeps the 5 and gives
  // "1.5".
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    v /= 10;
    if (digit != '0') significant = true;
    if (significant) fraction.insert(fraction.begin(), digit);
  }
  *out += std::to_string(v);
  if (!fraction.empty()) out->append(".").append(fraction);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so the most negative value does not overflow.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out.push_back('-');

  if (u < 1'000'000'000) {
    if (u < 1'000) {
      AppendFixed(&out, u, 0);
      out += "ns";
    } else if (u < 1'000'000) {
      AppendFixed(&out, u, 3);
      out += "\u00b5s";
    } else {
      AppendFixed(&out, u, 6);
      out += "ms";
    }
    return out;
  }

  const uint64_t hours = u / 3'600'000'000'000;
  u -= hours * 3'600'000'000'000;
  const uint64_t minutes = u / 60'000'000'000;
  u -= minutes * 60'000'000'000;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once there are hours, minutes are written even when zero, as in "1h0m3s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFixed(&out, u, 9);
  out += "s";
  return out;
}

namespace {

// The unit at the start of `text` in nanoseconds, and its length; none when
// no unit starts there.
std::optional<std::pair<uint64_t, size_t>> Unit(std::string_view text) {
  // Both the micro sign and the Greek letter mu are accepted. Lengths are in bytes, as the
  // caller's remove_prefix needs.
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1}, {"us", 1'000}, {"\u00b5s", 1'000}, {"\u03bcs", 1'000}, {"ms", 1'000'000},
      {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  // Longest first where one unit's name starts another's ("ms" before "m").
  for (const auto& [name, ns] : kUnits) {
    if (text.starts_with(name) && !(name == "m" && text.starts_with("ms"))) return std::pair{ns, name.size()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" are zero too; other numbers need a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!text.empty()) {
    uint64_t whole = 0;
    size_t digits = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      // This bound keeps whole * 10 + 9 within kMax, whatever the next digit is.
      if (whole > (kMax - 9) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(text.front() - '0');
      text.remove_prefix(1);
      ++digits;
    }
    // The fraction, kept to the nanosecond of the largest unit (an hour).
    uint64_t fraction = 0, scale = 1;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        // Thirteen decimals are kept, which resolves an hour to below a nanosecond. Further digits
        // are consumed but have no effect.
        if (scale < 10'000'000'000'000) {
          fraction = fraction * 10 + static_cast<uint64_t>(text.front() - '0');
          scale *= 10;
        }
        text.remove_prefix(1);
        ++digits;
      }
    }
    // Digits on either side of the point will do: ".5h" and "1.h" pass, "." and "h" do not.
    if (digits == 0) return std::nullopt;
    const std::optional<std::pair<uint64_t, size_t>> unit = Unit(text);
    if (!unit) return std::nullopt;
    text.remove_prefix(unit->second);
    if (whole > kMax / unit->first) return std::nullopt;
    // "1.5h" gives 3600000000000 plus 5 * 3600000000000 / 10, so 5400000000000. The cast drops any
    // part of a nanosecond.
    const uint64_t value = whole * unit->first + static_cast<uint64_t>(
                                                     static_cast<long double>(fraction) * unit->first / scale);
    if (value > kMax - total) return std::nullopt;
    total += value;
  }
  // The total is at most kMax, so neither the cast nor the negation can overflow.
  const auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace bam
