#include "base/duration_format.h"

#include <cstdint>

namespace bam {
namespace {

// Appends `v / 10^precision` with its fraction, trailing zeros dropped.
void AppendFixed(std::string* out, uint64_t v, int precision) {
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
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFixed(&out, u, 9);
  out += "s";
  return out;
}

}  // namespace bam
