#include "schedule/check_schedule.h"

#include <cctype>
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

// "First Check" as "first check", for the warnings.
std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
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
    const std::string resetAt = FormatHourMinuteUtc(resetTime.today);
    bool added = true;
    for (const CheckJob* check : {&kFirstCheck, &kSecondCheck}) {
      CronScheduler::Job job = [run = ctx.runCheck, check] { run(*check); };
      const std::chrono::minutes offset(check->offsetMinutes);
      if (!utc) {
        ctx.addSchedule(DailyCheckSchedule(ctx.zone, resetTime.timeOfDay, offset), std::move(job));
      } else if (Error err = ctx.addJob(dailyCronExpression(resetTime.today + offset), std::move(job))) {
        ctx.logger.Logf("[WARN] Failed to schedule {} for {}: {}", LowerCase(check->checkType), resetAt,
                        err.message());
        added = false;
        break;
      }
    }
    if (!added) continue;
    // Today's instants, so a late reset's checks pass into the next day.
    ctx.logger.Logf("[SETUP] \u2713 Scheduled for reset_at={} \u2192 checks at {} (+{}min) and {} (+{}min)", resetAt,
                    FormatHourMinuteUtc(resetTime.today + std::chrono::minutes(kFirstCheck.offsetMinutes)),
                    kFirstCheck.offsetMinutes,
                    FormatHourMinuteUtc(resetTime.today + std::chrono::minutes(kSecondCheck.offsetMinutes)),
                    kSecondCheck.offsetMinutes);
    scheduledCount += 2;
  }

  ctx.logger.Logf("[SETUP] ========== {} cron jobs scheduled ==========", scheduledCount);
  ctx.logger.Logf("[SETUP] Total checks per day: {} (efficient!)", scheduledCount);
  ctx.logger.Log("[SETUP] Schedules are static until service restart");
  return {};
}

}  // namespace bam
