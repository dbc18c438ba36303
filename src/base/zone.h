// Local time of one time zone: the local calendar reading of an instant, and
// the instant of a local wall-clock reading. The service works in the
// process's zone (TZ); tests hand named zones through the same seam, so no
// test needs to change the process environment. Every method is safe to
// call from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace bam {

// A wall-clock reading: calendar date, time of day and microseconds.
struct WallDigits {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t microsecond = 0;
};

class Zone {
 public:
  virtual ~Zone() = default;

  // How far the zone's wall clock is ahead of UTC at the instant `t`.
  virtual std::chrono::seconds OffsetAt(std::chrono::sys_seconds t) const = 0;

  // The zone's wall-clock reading of `t`, to the whole second.
  WallDigits Calendar(WallTime t) const;

  // The instant whose reading in this zone is `digits`. A reading that the
  // zone skips (clocks going forward) or repeats (clocks going back) is read
  // with the offset in force before the change: 02:30 on a night that jumps
  // from 02:00 to 03:00 is the instant the clocks show as 03:30, and a
  // repeated 02:30 is its first occurrence. This assumes, as every zone
  // today, at most one change within a day of the reading.
  WallTime Instant(const WallDigits& digits) const;

  // Whether the zone reads as UTC at every instant of the year after `from`
  // (looked at every six hours), so that a UTC schedule is a local one.
  bool ReadsAsUtcFor(WallTime from) const;
};

// The process's local zone, as the C library reads it from TZ (or the
// system's default without TZ).
const Zone& ProcessZone();

}  // namespace bam
