#include "base/zone.h"

#include <ctime>

namespace bam {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// The reading's whole seconds taken as if they were UTC.
sys_seconds AsIfUtc(const WallDigits& d) {
  const std::chrono::year_month_day date{std::chrono::year(d.year), std::chrono::month(static_cast<unsigned>(d.month)),
                                         std::chrono::day(static_cast<unsigned>(d.day))};
  return sys_days(date) + std::chrono::hours(d.hour) + std::chrono::minutes(d.minute) + seconds(d.second);
}

class ProcessLocalZone final : public Zone {
 public:
  seconds OffsetAt(sys_seconds t) const override {
    const std::time_t s = t.time_since_epoch().count();
    std::tm tm{};
    localtime_r(&s, &tm);
    return seconds(tm.tm_gmtoff);
  }
};

}  // namespace

WallDigits Zone::Calendar(WallTime t) const {
  const sys_seconds utc = std::chrono::floor<seconds>(t);
  const sys_seconds local = utc + OffsetAt(utc);
  const sys_days day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<seconds> time{local - day};
  return WallDigits{.year = static_cast<int>(date.year()),
                    .month = static_cast<int>(static_cast<unsigned>(date.month())),
                    .day = static_cast<int>(static_cast<unsigned>(date.day())),
                    .hour = static_cast<int>(time.hours().count()),
                    .minute = static_cast<int>(time.minutes().count()),
                    .second = static_cast<int>(time.seconds().count())};
}

WallTime Zone::Instant(const WallDigits& digits) const {
  const sys_seconds local = AsIfUtc(digits);
  // The offsets in force a day before and a day after the reading: with at
  // most one change near it, the reading is one of these two offsets' (or,
  // when skipped, neither's).
  const seconds before = OffsetAt(local - days(1));
  const seconds after = OffsetAt(local + days(1));
  const sys_seconds early = local - before;
  const sys_seconds late = local - after;
  const bool early_shows = early + OffsetAt(early) == local;
  const bool late_shows = late + OffsetAt(late) == local;
  sys_seconds instant = early;  // skipped, or shown before the change
  if (early_shows && late_shows) {
    instant = std::min(early, late);  // repeated: its first occurrence
  } else if (late_shows) {
    instant = late;
  }
  return WallTime(instant) + std::chrono::microseconds(digits.microsecond);
}

bool Zone::ReadsAsUtcFor(WallTime from) const {
  const sys_seconds start = std::chrono::floor<seconds>(from);
  for (std::chrono::hours h{0}; h <= std::chrono::hours(24 * 366); h += std::chrono::hours(6)) {
    if (OffsetAt(start + h) != seconds(0)) return false;
  }
  return true;
}

const Zone& ProcessZone() {
  static const ProcessLocalZone zone;
  return zone;
}

}  // namespace bam
