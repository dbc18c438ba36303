// The text form of a duration: a decimal number and a unit, with as many
// decimals as needed down to the nanosecond and no trailing zeros. Below one
// second the unit is ns, µs or ms; from one second on the seconds are printed
// with "s", preceded by whole minutes ("m") and hours ("h") once reached:
// 850ns, 1.5µs, 12.345678ms, 2.5s, 1m0.5s, 1h0m3s; zero is "0s".
#pragma once

#include <chrono>
#include <string>

namespace bam {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace bam
