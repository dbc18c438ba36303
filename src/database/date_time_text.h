// Date-time values as the database exchanges them: arguments go out as text
// in the connection's local zone; DATE, DATETIME and TIMESTAMP values come
// back as wall-clock digits of that zone; TIME values become the server's
// text form. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/zone.h"

namespace bam {

// `t` in `zone` as "2025-01-31 10:00:00", the date alone at local midnight,
// with ".fraction" (up to nine digits, no trailing zeros) only when `t` has
// one.
std::string FormatDateTimeArgument(WallTime t, const Zone& zone);

// The stored digits as the server prints a DATETIME: "2025-01-31 10:00:00",
// with ".ffffff" (no trailing zeros) only when there is a fraction.
std::string FormatWallDigits(const WallDigits& digits);

// Parses the text protocol's "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or
// "YYYY-MM-DD HH:MM:SS.ffffff". Nothing for any other text.
std::optional<WallDigits> ParseDateTimeText(std::string_view text);

// A TIME value as the server prints it: "[-]HH:MM:SS", hours above 24 kept,
// then `decimals` digits of the fraction (0 to 6; a larger value means the
// column has no fixed scale, and six digits follow only when the fraction
// is not zero).
std::string FormatTimeValue(bool negative, unsigned hours, unsigned minutes, unsigned seconds,
                            unsigned long microseconds, unsigned decimals);

}  // namespace bam
