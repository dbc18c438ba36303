#include "preflight/schedule_step.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/cron_scheduler.h"
#include "base/memory_log.h"
#include "base/time_format.h"
#include "schedule/check_schedule.h"

namespace bam {
namespace {

constexpr std::string_view kStep = "schedule";

// "+01:00": how far `zone` is ahead of UTC at `t`.
std::string UtcOffset(const Zone& zone, WallTime t) {
  const auto offset = zone.OffsetAt(std::chrono::floor<std::chrono::seconds>(t));
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  return fmt::format("{}{:02d}:{:02d}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
}

}  // namespace

ScheduleSummary CheckSchedule(const std::vector<ResetTime>& reset_times, Clock& clock, Report& report) {
  ScheduleSummary summary;
  summary.reset_times = reset_times.size();
  MemoryLog log(clock, ProcessZone());  // the records, shown from the outcome instead
  // Never started: it is only asked when its jobs would first fall due.
  CronScheduler scheduler(clock);
  const ScheduleContext ctx{
      log.logger(),
      ProcessZone(),
      scheduler,
      [&](std::vector<ResetTime>* out) {
        *out = reset_times;
        return Error();
      },
      [](const CheckJob&, WallTime) {},
  };
  // Cannot fail: the reset times are already read.
  std::vector<ScheduleRecord> records;
  (void)BuildCheckSchedule(ctx, &records);
  summary.checks_per_day = static_cast<int>(scheduler.JobCount());

  // The service's own records, the banners left out; without reset times it
  // would idle.
  for (const ScheduleRecord& record : records) {
    if (record.kind == ScheduleRecord::Kind::kBanner) continue;
    if (reset_times.empty() || record.kind == ScheduleRecord::Kind::kWarning) {
      report.Warn(kStep, record.text);
    } else {
      report.Ok(kStep, record.text);
    }
  }
  summary.next_check = scheduler.NextDue(clock.Now());
  if (summary.next_check) {
    const WallTime next = *summary.next_check;
    report.Ok(kStep, fmt::format("next check at {} UTC ({} local time, UTC{})", FormatDateTimeUtc(next),
                                 FormatDateTime(next, ProcessZone()), UtcOffset(ProcessZone(), next)));
  }
  return summary;
}

std::string DescribeSchedule(const std::optional<ScheduleSummary>& schedule) {
  if (!schedule) return "not read (the database step failed)";
  if (schedule->reset_times == 0) return "no reset times in the database, so no checks";
  std::string text = fmt::format("{} reset time{}, {} checks a day", schedule->reset_times,
                                 schedule->reset_times == 1 ? "" : "s", schedule->checks_per_day);
  if (schedule->next_check) text += fmt::format("; next check at {} UTC", FormatDateTimeUtc(*schedule->next_check));
  return text;
}

}  // namespace bam
