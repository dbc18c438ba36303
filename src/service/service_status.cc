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
  const std::string last = fmt::format("last check {} UTC ({}): ", FormatHourMinuteUtc(outcome.now), outcome.checkType);
  if (outcome.query_failed) return last + "query failed" + NextCheck(next_check);
  return last + fmt::format("{} stuck, {}/{} alerts sent", outcome.found, outcome.sent, outcome.found) +
         NextCheck(next_check);
}

}  // namespace bam
