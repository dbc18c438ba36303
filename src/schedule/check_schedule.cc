#include "schedule/check_schedule.h"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "base/time_format.h"
#include "schedule/daily_check_time.h"

namespace bam {

std::string DailyCronExpression(WallTime t) {
  const std::tm tm = UtcCalendar(t);
  return fmt::format("{} {} * * *", tm.tm_min, tm.tm_hour);
}

namespace {

// The job's due instants: `offset` after the reset's wall-clock time on each
// local date of `zone`.
JobScheduler::Schedule DailyCheckSchedule(const Zone& zone, TimeOfDay reset_at, std::chrono::minutes offset) {
  return [&zone, reset_at, offset](WallTime after) -> std::optional<WallTime> {
    return NextDailyCheckTime(zone, reset_at, offset, after);
  };
}

// "First Check" as "first check", for the warnings.
std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

Error BuildCheckSchedule(const ScheduleContext& ctx, std::vector<ScheduleRecord>* records) {
  const auto record = [&](ScheduleRecord::Kind kind, std::string text) {
    ctx.logger.Log(text);
    if (records != nullptr) records->push_back({kind, std::move(text)});
  };
  using Kind = ScheduleRecord::Kind;
  record(Kind::kBanner, "[SETUP] ========== Setting up dynamic schedules ==========");

  std::vector<ResetTime> reset_times;
  if (Error err = ctx.reset_times(&reset_times)) return Error::Wrap("get reset times", err);
  if (reset_times.empty()) {
    record(Kind::kFinding, "[SETUP] No daily_reset_at times found in database");
    record(Kind::kFinding, "[SETUP] Service will wait for data...");
    return {};
  }
  record(Kind::kFinding, fmt::format("[SETUP] Found {} unique daily_reset_at times", reset_times.size()));

  // A zone that reads as UTC all year has the same instants on every day:
  // plain UTC cron lines serve it.
  const bool utc = ctx.zone.ReadsAsUtcFor(reset_times.front().today);

  // Grows by whole pairs: a Reset time counts only when both its jobs were added.
  int scheduledCount = 0;
  for (const ResetTime& reset_time : reset_times) {
    const std::string reset_at = FormatHourMinuteUtc(reset_time.today);
    bool added = true;
    for (const CheckJob* check : {&kFirstCheck, &kSecondCheck}) {
      JobScheduler::Job job = [run = ctx.run_check, check](WallTime due) { run(*check, due); };
      const std::chrono::minutes offset(check->offset_minutes);
      if (!utc) {
        ctx.scheduler.AddSchedule(DailyCheckSchedule(ctx.zone, reset_time.time_of_day, offset), std::move(job));
      } else if (Error err = ctx.scheduler.AddJob(DailyCronExpression(reset_time.today + offset), std::move(job))) {
        record(Kind::kWarning, fmt::format("[WARN] Failed to schedule {} for {}: {}", LowerCase(check->check_type),
                                           reset_at, err.message()));
        added = false;
        break;
      }
    }
    if (!added) continue;
    // Today's instants, so a late reset's checks pass into the next day.
    record(Kind::kFinding,
           fmt::format("[SETUP] \u2713 Scheduled for reset_at={} \u2192 checks at {} (+{}min) and {} (+{}min)", reset_at,
                       FormatHourMinuteUtc(reset_time.today + std::chrono::minutes(kFirstCheck.offset_minutes)),
                       kFirstCheck.offset_minutes,
                       FormatHourMinuteUtc(reset_time.today + std::chrono::minutes(kSecondCheck.offset_minutes)),
                       kSecondCheck.offset_minutes));
    scheduledCount += 2;
  }

  record(Kind::kBanner, fmt::format("[SETUP] ========== {} cron jobs scheduled ==========", scheduledCount));
  record(Kind::kFinding, fmt::format("[SETUP] Total checks per day: {} (efficient!)", scheduledCount));
  record(Kind::kFinding, "[SETUP] Schedules are static until service restart");
  return {};
}

}  // namespace bam
