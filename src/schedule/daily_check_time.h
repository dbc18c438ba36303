// When a daily check falls: a fixed number of minutes after the instant that
// a local wall-clock time of day has on each day. Following the local date
// keeps the checks on the reset minute across daylight-saving changes, which
// a schedule fixed in UTC would leave an hour off for half of the year.
// Pure; safe on any thread.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/zone.h"
#include "schedule/time_of_day.h"

namespace bam {

// The first instant strictly after `after` that lies `offset` past the
// instant of `reset_at` (its seconds dropped) on some local date of `zone`.
// A time of day that the zone skips or repeats on a date is placed as
// Zone::Instant places it, once per date.
WallTime NextDailyCheckTime(const Zone& zone, TimeOfDay reset_at, std::chrono::minutes offset, WallTime after);

}  // namespace bam
