// The reader for the database's text form of a time of day on a 24-hour
// clock: "7:05:00", "10:00:00", "10:00:00.500000". Pure; safe on any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace bam {

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Accepts exactly: an hour of one or two digits below 24, ':', a minute of
// two digits below 60, ':', a second of two digits below 60, then optionally
// '.' or ',' and one or more digits of a fraction, which is dropped. Nothing
// may stand before or after. Any other text is a kInvalidArgument error
// saying what is wrong, and leaves `out` unchanged.
Error ParseTimeOfDay(std::string_view text, TimeOfDay* out);

}  // namespace bam
