/*
 * Splits an instant into calendar fields, by gmtime_r for UTC or by Zone for a given zone, and
 * prints them padded with zeros.
 */
#include "base/time_format.h"

#include <ctime>

#include <fmt/format.h>

namespace bam {

std::tm UtcCalendar(WallTime t) {
  // floor rounds towards the past, also before 1970: half a second before the epoch becomes -1,
  // 23:59:59 on 31 December 1969, where truncation would give 0.
  const std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // gmtime_r fills the caller's struct, so concurrent calls share no static buffer as they would
  // with gmtime.
  gmtime_r(&s, &tm);
  return tm;
}

namespace {

std::string DateTime(const std::tm& tm, char separator) {
  // tm_year counts from 1900 and tm_mon from 0: January 2025 is held as 125 and 0.
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string HourMinute(const std::tm& tm) { return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min); }

std::string DateTime(const WallDigits& d) {
  // Unlike std::tm, the year and month are printed here without any offset.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", d.year, d.month, d.day, d.hour, d.minute, d.second);
}

}  // namespace

std::string FormatDateTimeUtc(WallTime t) { return DateTime(UtcCalendar(t), ' '); }
std::string FormatDateTime(WallTime t, const Zone& zone) { return DateTime(zone.Calendar(t)); }
std::string FormatRfc3339Utc(WallTime t) { return DateTime(UtcCalendar(t), 'T') + "Z"; }
std::string FormatHourMinuteUtc(WallTime t) { return HourMinute(UtcCalendar(t)); }
std::string FormatHourMinute(WallTime t, const Zone& zone) {
  const WallDigits d = zone.Calendar(t);
  return fmt::format("{:02d}:{:02d}", d.hour, d.minute);
}

std::string FormatTimeUtc(WallTime t) {
  const std::tm tm = UtcCalendar(t);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace bam
