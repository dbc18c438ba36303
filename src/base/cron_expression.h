// Five-field cron expressions ("minute hour day-of-month month day-of-week")
// and the next minute that matches one. Expressions are evaluated in UTC only:
// the service keeps its schedule in UTC, and no other time zone is supported.
// A parsed expression is an immutable value, safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace bam {

class CronExpression {
 public:
  // Parses `text`: five fields separated by blanks, each "*", a number, a
  // range "a-b", either of them with a step "/n" ("*/15", "10-40/10", "5/20"
  // meaning 5 to the field's maximum), or a comma list of these. Ranges:
  // minute 0-59, hour 0-23, day of month 1-31, month 1-12, day of week 0-7
  // (0 and 7 are Sunday). A malformed text gives an kInvalidArgument error
  // and leaves `out` unchanged.
  static Error Parse(std::string_view text, CronExpression* out);

  // The first instant strictly after `after` that is second 0 of a matching
  // minute, in UTC. When both day fields are restricted (neither is "*"), a
  // day matches if either matches, as in cron. None when no minute within
  // the next ten years matches ("0 0 30 2 *").
  std::optional<WallTime> Next(WallTime after) const;

 private:
  bool DayMatches(std::chrono::sys_days day) const;

  uint64_t minutes_ = 0;   // bit n: minute n
  uint32_t hours_ = 0;     // bit n: hour n
  uint32_t days_ = 0;      // bit n: day of month n
  uint32_t months_ = 0;    // bit n: month n
  uint32_t weekdays_ = 0;  // bit n: day of week n, Sunday 0
  bool any_day_ = true;     // the day-of-month field is "*"
  bool any_weekday_ = true; // the day-of-week field is "*"
};

}  // namespace bam
