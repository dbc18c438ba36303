// The text form of a duration: a decimal number and a unit, with as many
// decimals as needed down to the nanosecond and no trailing zeros. Below one
// second the unit is ns, µs or ms; from one second on the seconds are printed
// with "s", preceded by whole minutes ("m") and hours ("h") once reached:
// 850ns, 1.5µs, 12.345678ms, 2.5s, 1m0.5s, 1h0m3s; zero is "0s". The
// reader takes that form back, as the configuration writes durations.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bam {

std::string FormatDuration(std::chrono::nanoseconds d);

// A duration written as FormatDuration writes it, or more freely: an optional
// sign, then one or more numbers (digits with an optional fraction), each
// with its unit (ns, us, µs, ms, s, m, h), as in "15m0s", "30s", "1.5h",
// "1h30m"; "0" alone is zero. None for any other text or a value beyond
// the range of nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace bam
