// Fixed text forms of instants, in UTC or in a given time zone.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/zone.h"

namespace bam {

// "2025-01-31 10:04:07" in UTC.
std::string FormatDateTimeUtc(WallTime t);
// "2025-01-31 10:04:07" in `zone`.
std::string FormatDateTime(WallTime t, const Zone& zone);
// "10:04:07" in UTC.
std::string FormatTimeUtc(WallTime t);
// "10:04" in UTC.
std::string FormatHourMinuteUtc(WallTime t);
// "10:04" in `zone`.
std::string FormatHourMinute(WallTime t, const Zone& zone);
// RFC 3339 to the whole second, UTC, as "2025-01-31T10:04:07Z".
std::string FormatRfc3339Utc(WallTime t);

// The broken-down UTC calendar time of `t`, whole seconds.
std::tm UtcCalendar(WallTime t);

}  // namespace bam
