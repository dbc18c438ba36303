#include "service/service_status.h"

#include <fmt/format.h>

#include "base/time_format.h"

namespace bam {
namespace {

std::string NextCheck(std::optional<WallTime> nextCheck) {
  return nextCheck ? fmt::format("; next check {} UTC", FormatHourMinuteUtc(*nextCheck)) : std::string();
}

}  // namespace

std::string startupStatus(size_t jobs, std::optional<WallTime> nextCheck) {
  if (jobs == 0) return "no reset times; restart to pick up new ones";
  return fmt::format("{} checks a day{}", jobs, NextCheck(nextCheck));
}

std::string checkStatus(const CheckOutcome& outcome, std::optional<WallTime> nextCheck) {
  const std::string last = fmt::format("last check {} UTC ({}): ", FormatHourMinuteUtc(outcome.now), outcome.checkType);
  if (outcome.queryFailed) return last + "query failed" + NextCheck(nextCheck);
  return last + fmt::format("{} stuck, {}/{} alerts sent", outcome.found, outcome.sent, outcome.found) +
         NextCheck(nextCheck);
}

}  // namespace bam
