#include "schedule/daily_check_time.h"

namespace bam {
namespace {

WallTime CheckTimeOn(const Zone& zone, std::chrono::sys_days date, TimeOfDay reset_at, std::chrono::minutes offset) {
  const std::chrono::year_month_day ymd{date};
  const WallTime reset = zone.Instant(WallDigits{.year = static_cast<int>(ymd.year()),
                                                 .month = static_cast<int>(static_cast<unsigned>(ymd.month())),
                                                 .day = static_cast<int>(static_cast<unsigned>(ymd.day())),
                                                 .hour = reset_at.hour,
                                                 .minute = reset_at.minute});
  return reset + offset;
}

}  // namespace

WallTime NextDailyCheckTime(const Zone& zone, TimeOfDay reset_at, std::chrono::minutes offset, WallTime after) {
  using std::chrono::days;
  const WallDigits local = zone.Calendar(after);
  const std::chrono::sys_days today{std::chrono::year(local.year) / local.month / local.day};
  // Yesterday's late check can still be ahead just after midnight; tomorrow's
  // is always ahead, since the offset is short of a day.
  for (const days shift : {days(-1), days(0)}) {
    const WallTime check = CheckTimeOn(zone, today + shift, reset_at, offset);
    if (check > after) return check;
  }
  return CheckTimeOn(zone, today + days(1), reset_at, offset);
}

}  // namespace bam
