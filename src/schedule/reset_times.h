// Reset-time discovery: the distinct daily reset times of day of the live
// bind-agent records, each a local wall-clock time of day turned into its
// instant on today's local date (the checks are then scheduled in UTC). Runs
// once, on the main thread, during start-up; the query is bounded by a
// 10-second deadline and logs nothing of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "database/pool.h"
#include "database/record.h"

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

// The distinct times of day of daily_reset_at over the records that take
// part in the daily reset, ascending. It takes no arguments.
extern const std::string_view kResetTimeQuery;

// The query's deadline, counted from the moment it is issued.
inline constexpr std::chrono::seconds kResetTimeQueryTimeout{10};

// Reads the reset-time rows into `rows`, all of it bounded by `deadline`.
using ResetTimeQuery = std::function<Error(MonoTime deadline, std::vector<ResetTimeRow>* rows)>;

// Runs kResetTimeQuery on `pool`. Errors are the pool's own.
Error queryResetTimes(Pool& pool, MonoTime deadline, std::vector<ResetTimeRow>* rows);

// Runs `query` with a deadline kResetTimeQueryTimeout ahead of `clock`, then
// reads the clock once for today's local date and appends to `resetTimes`,
// in row order, the instant of that date at each row's time of day in the
// local zone, with a zero fraction.
// A row that is not a time of day is skipped with a warning on `logger`.
// A failed query is returned unchanged, with nothing logged and
// `resetTimes` left empty.
Error discoverResetTimes(Clock& clock, Logger& logger, const ResetTimeQuery& query,
                         std::vector<WallTime>* resetTimes);

// discoverResetTimes on the process-wide pool `db`, with the system clock
// and the service logger.
Error getUniqueDailyResetTimes(std::vector<WallTime>* resetTimes);

}  // namespace bam
