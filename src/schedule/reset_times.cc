#include "schedule/reset_times.h"

#include "base/time_format.h"
#include "database/date_time_text.h"
#include "schedule/time_of_day.h"

namespace bam {

const std::string_view kResetTimeQuery =
    "SELECT DISTINCT TIME(daily_reset_at) as daily_reset_at"
    " FROM bind_agen_acc_serv"
    " WHERE daily_reset = 1"
    " AND aktif = 1"
    " AND daily_reset_at IS NOT NULL"
    " AND deleted_at IS NULL"
    " ORDER BY daily_reset_at";

Error queryResetTimes(Pool& pool, MonoTime deadline, std::vector<ResetTimeRow>* rows) {
  return pool.QueryRows(deadline, kResetTimeQuery, {}, rows);
}

Error discoverResetTimes(Clock& clock, Logger& logger, const ResetTimeQuery& query,
                         std::vector<WallTime>* resetTimes) {
  using namespace std::chrono;
  resetTimes->clear();
  std::vector<ResetTimeRow> rows;
  if (Error err = query(clock.MonotonicNow() + kResetTimeQueryTimeout, &rows)) return err;

  // Like every date-time value of the database, the time of day is a
  // wall-clock reading of the local zone: today's local date at that reading
  // gives the instant whose UTC minute the checks are scheduled from. (Taken
  // as UTC, it would put the checks hours away from the windows they look
  // at in any other zone.)
  const std::tm today = LocalCalendar(clock.Now());
  for (const ResetTimeRow& row : rows) {
    TimeOfDay t;
    if (Error err = parseTimeOfDay(row.DailyResetAt, &t)) {
      logger.Logf("[WARN] Failed to parse time {}: {}", row.DailyResetAt, err.message());
      continue;
    }
    resetTimes->push_back(LocalInstant(WallDigits{.year = today.tm_year + 1900,
                                                  .month = today.tm_mon + 1,
                                                  .day = today.tm_mday,
                                                  .hour = t.hour,
                                                  .minute = t.minute,
                                                  .second = t.second}));
  }
  return {};
}

Error getUniqueDailyResetTimes(std::vector<WallTime>* resetTimes) {
  const ResetTimeQuery query = [](MonoTime deadline, std::vector<ResetTimeRow>* rows) {
    return queryResetTimes(*db, deadline, rows);
  };
  return discoverResetTimes(SystemClock(), ServiceLogger(), query, resetTimes);
}

}  // namespace bam
