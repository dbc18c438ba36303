#include "service/service_status.h"

#include <fmt/format.h>

#include "base/time_format.h"

namespace bam {
namespace {

std::string NextCheck(std::optional<WallTime> next_check) {
  return next_check ? fmt::format("; next check {} UTC", FormatHourMinuteUtc(*next_check)) : std::string();
}

}  // namespace

std::string StartupStatus(size_t jobs, std::optional<WallTime> next_check) {
  if (jobs == 0) return "no reset times; restart to pick up new ones";
  return fmt::format("{} checks a day{}", jobs, NextCheck(next_check));
}

std::string CheckStatus(const CheckOutcome& outcome, std::optional<WallTime> next_check) {
  // With several instances, this one's part: beside the check type when it
  // ran the check, in place of the figures when it did not.
  const std::string part = outcome.ha && outcome.ran_here() ? fmt::format(", {}", HaPartText(*outcome.ha)) : "";
  const std::string last =
      fmt::format("last check {} UTC ({}{}): ", FormatHourMinuteUtc(outcome.now), outcome.checkType, part);
  if (!outcome.ran_here()) return last + std::string(HaPartText(*outcome.ha)) + NextCheck(next_check);
  if (outcome.query_failed) return last + "query failed" + NextCheck(next_check);
  return last + fmt::format("{} stuck, {}/{} alerts sent", outcome.found, outcome.sent, outcome.found) +
         NextCheck(next_check);
}

}  // namespace bam
