// Reset-time discovery: the distinct daily reset times of day of the live
// bind-agent records, each a wall-clock time of day of the local zone, with
// its instant on today's local date. Runs once, on the main thread, during
// start-up; the query is bounded by a 10-second deadline and logs nothing of
// its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/zone.h"
#include "database/pool.h"
#include "database/record.h"
#include "schedule/time_of_day.h"

namespace bam {

// One row of the reset-time query: the server's text of a time of day,
// "10:00:00", with the column's fraction of a second where it has one.
struct ResetTimeRow {
  std::string DailyResetAt;
};

template <>
inline const RecordFields<ResetTimeRow> kRecordFields<ResetTimeRow> = {
    {"daily_reset_at", "DailyResetAt", &ResetTimeRow::DailyResetAt},
};

// One daily reset time: the wall-clock time of day of the local zone that
// the database holds, and its instant on the local date of discovery.
struct ResetTime {
  TimeOfDay time_of_day;
  WallTime today;
};

// The distinct times of day of daily_reset_at over the records that take
// part in the daily reset, ascending. It takes no arguments.
extern const std::string_view kResetTimeQuery;

// The query's deadline, counted from the moment it is issued.
inline constexpr std::chrono::seconds kResetTimeQueryTimeout{10};

// Reads the reset-time rows into `rows`, all of it bounded by `deadline`.
using ResetTimeQuery = std::function<Error(MonoTime deadline, std::vector<ResetTimeRow>* rows)>;

// Runs kResetTimeQuery on `pool`. Errors are the pool's own.
Error QueryResetTimes(Pool& pool, MonoTime deadline, std::vector<ResetTimeRow>* rows);

// Runs `query` with a deadline kResetTimeQueryTimeout ahead of `clock`, then
// reads the clock once for today's date in `zone` and appends to
// `reset_times`, in row order, each row's time of day with its instant on
// that date in `zone` (zero fraction; see Zone::Instant for a time the zone
// skips or repeats that day).
// A row that is not a time of day is skipped with a warning on `logger`,
// also appended to `warnings` when given.
// A failed query is returned unchanged, with nothing logged and
// `reset_times` left empty.
Error DiscoverResetTimes(Clock& clock, const Zone& zone, Logger& logger, const ResetTimeQuery& query,
                         std::vector<ResetTime>* reset_times, std::vector<std::string>* warnings = nullptr);

// DiscoverResetTimes on the process-wide pool `db`, with the system clock,
// the process's local zone and the service logger.
Error getUniqueDailyResetTimes(std::vector<ResetTime>* reset_times);

}  // namespace bam
