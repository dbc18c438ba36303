#include "schedule/check_schedule.h"

#include <chrono>

#include <fmt/format.h>

#include "base/time_format.h"
#include "schedule/daily_check_time.h"

namespace bam {

std::string dailyCronExpression(WallTime t) {
  const std::tm tm = UtcCalendar(t);
  return fmt::format("{} {} * * *", tm.tm_min, tm.tm_hour);
}

namespace {

// The job's due instants: `offset` after the reset's wall-clock time on each
// local date of `zone`.
CronScheduler::Schedule DailyCheckSchedule(const Zone& zone, TimeOfDay resetAt, std::chrono::minutes offset) {
  return [&zone, resetAt, offset](WallTime after) -> std::optional<WallTime> {
    return nextDailyCheckTime(zone, resetAt, offset, after);
  };
}

}  // namespace

Error buildCheckSchedule(const ScheduleContext& ctx) {
  ctx.logger.Log("[SETUP] ========== Setting up dynamic schedules ==========");

  std::vector<ResetTime> resetTimes;
  if (Error err = ctx.resetTimes(&resetTimes)) return Error::Wrap("get reset times", err);
  if (resetTimes.empty()) {
    ctx.logger.Log("[SETUP] No daily_reset_at times found in database");
    ctx.logger.Log("[SETUP] Service will wait for data...");
    return {};
  }
  ctx.logger.Logf("[SETUP] Found {} unique daily_reset_at times", resetTimes.size());

  // A zone that reads as UTC all year has the same instants on every day:
  // plain UTC cron lines serve it.
  const bool utc = ctx.zone.ReadsAsUtcFor(resetTimes.front().today);

  // Grows by whole pairs: a Reset time counts only when both its jobs were added.
  int scheduledCount = 0;
  for (const ResetTime& resetTime : resetTimes) {
    // Computed on today's instant, so a late reset's checks pass into the next day.
    const WallTime firstCheckTime = resetTime.today + std::chrono::minutes(4);
    const WallTime secondCheckTime = resetTime.today + std::chrono::minutes(8);
    const std::string resetAt = FormatHourMinuteUtc(resetTime.today);

    if (utc) {
      if (Error err = ctx.addJob(dailyCronExpression(firstCheckTime), ctx.firstCheck)) {
        ctx.logger.Logf("[WARN] Failed to schedule first check for {}: {}", resetAt, err.message());
        continue;
      }
      if (Error err = ctx.addJob(dailyCronExpression(secondCheckTime), ctx.secondCheck)) {
        ctx.logger.Logf("[WARN] Failed to schedule second check for {}: {}", resetAt, err.message());
        continue;
      }
    } else {
      ctx.addSchedule(DailyCheckSchedule(ctx.zone, resetTime.timeOfDay, std::chrono::minutes(4)), ctx.firstCheck);
      ctx.addSchedule(DailyCheckSchedule(ctx.zone, resetTime.timeOfDay, std::chrono::minutes(8)), ctx.secondCheck);
    }
    ctx.logger.Logf("[SETUP] \u2713 Scheduled for reset_at={} \u2192 checks at {} (+4min) and {} (+8min)", resetAt,
                    FormatHourMinuteUtc(firstCheckTime), FormatHourMinuteUtc(secondCheckTime));
    scheduledCount += 2;
  }

  ctx.logger.Logf("[SETUP] ========== {} cron jobs scheduled ==========", scheduledCount);
  ctx.logger.Logf("[SETUP] Total checks per day: {} (efficient!)", scheduledCount);
  ctx.logger.Log("[SETUP] Schedules are static until service restart");
  return {};
}

}  // namespace bam
