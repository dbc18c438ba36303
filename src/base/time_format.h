// Fixed text forms of instants, in UTC or in the process's local time zone.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"

namespace bam {

// "2025-01-31 10:04:07" in UTC.
std::string FormatDateTimeUtc(WallTime t);
// "2025-01-31 10:04:07" in the local time zone.
std::string FormatDateTimeLocal(WallTime t);
// "10:04:07" in UTC.
std::string FormatTimeUtc(WallTime t);
// "10:04" in UTC.
std::string FormatHourMinuteUtc(WallTime t);
// "10:04" in the local time zone.
std::string FormatHourMinuteLocal(WallTime t);
// RFC 3339 to the whole second, UTC, as "2025-01-31T10:04:07Z".
std::string FormatRfc3339Utc(WallTime t);

// The broken-down UTC or local calendar time of `t`, whole seconds.
std::tm UtcCalendar(WallTime t);
std::tm LocalCalendar(WallTime t);

}  // namespace bam
