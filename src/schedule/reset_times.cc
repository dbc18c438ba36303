/*
 * Finds the distinct daily reset times and gives each its instant on today's local date.
 * DiscoverResetTimes does the work on whatever clock, zone and query it is given;
 * getUniqueDailyResetTimes supplies those of the process.
 */
#include "schedule/reset_times.h"

#include <fmt/format.h>

#include "base/text_escape.h"
#include "database/database.h"

namespace bam {

// DISTINCT applies to the time part alone, so records reset on different dates at 10:00:00 share
// one row.
const std::string_view kResetTimeQuery =
    "SELECT DISTINCT TIME(daily_reset_at) as daily_reset_at"
    " FROM bind_agen_acc_serv"
    " WHERE daily_reset = 1"
    " AND aktif = 1"
    " AND daily_reset_at IS NOT NULL"
    " AND deleted_at IS NULL"
    " ORDER BY daily_reset_at";

Error QueryResetTimes(Pool& pool, MonoTime deadline, std::vector<ResetTimeRow>* rows) {
  return pool.QueryRows(deadline, kResetTimeQuery, {}, rows);
}

Error DiscoverResetTimes(Clock& clock, const Zone& zone, Logger& logger, const ResetTimeQuery& query,
                         std::vector<ResetTime>* reset_times, std::vector<std::string>* warnings) {
  reset_times->clear();
  std::vector<ResetTimeRow> rows;
  if (Error err = query(clock.MonotonicNow() + kResetTimeQueryTimeout, &rows)) return err;

  // Like every date-time value of the database, the time of day is a
  // wall-clock reading of the local zone. (Taken as UTC, it would put the
  // checks hours away from the windows they look at in any other zone.)
  const WallDigits today = zone.Calendar(clock.Now());
  // `today` was read once, after the query, so all rows get the same date even if midnight passes
  // meanwhile. A row that cannot be parsed is skipped and the others still count.
  for (const ResetTimeRow& row : rows) {
    TimeOfDay t;
    if (Error err = ParseTimeOfDay(row.DailyResetAt, &t)) {
      std::string warning =
          fmt::format("[WARN] Failed to parse time {}: {}", EscapeControls(row.DailyResetAt), err.message());
      logger.Log(warning);
      if (warnings != nullptr) warnings->push_back(std::move(warning));
      continue;
    }
    // In a zone 7 hours ahead of UTC, a row of 10:00:00 becomes the instant 03:00 UTC.
    const WallTime instant = zone.Instant(WallDigits{.year = today.year,
                                                     .month = today.month,
                                                     .day = today.day,
                                                     .hour = t.hour,
                                                     .minute = t.minute,
                                                     .second = t.second});
    reset_times->push_back(ResetTime{t, instant});
  }
  return {};
}

Error getUniqueDailyResetTimes(std::vector<ResetTime>* reset_times) {
  const ResetTimeQuery query = [](MonoTime deadline, std::vector<ResetTimeRow>* rows) {
    // `db` is dereferenced when the query runs, so the pool must be set up before this call.
    return QueryResetTimes(*db, deadline, rows);
  };
  return DiscoverResetTimes(SystemClock(), ProcessZone(), ServiceLogger(), query, reset_times);
}

}  // namespace bam
