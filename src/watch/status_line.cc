#include "watch/status_line.h"

#include <fmt/format.h>

#include "base/time_format.h"

namespace bam {
namespace {

std::string NextCheck(std::optional<WallTime> next_check) {
  return next_check ? fmt::format("; next check {} UTC", FormatHourMinuteUtc(*next_check)) : std::string();
}

// ", took over": with several instances, this one's part when it ran the check.
std::string RanAs(const CheckOutcome& outcome) {
  return outcome.ha && outcome.ran_here() ? fmt::format(", {}", HaPartText(*outcome.ha)) : std::string();
}

// What became of the check: its figures, or this instance's part when it did
// not run it.
std::string StatusFigures(const CheckOutcome& outcome) {
  if (!outcome.ran_here()) return std::string(HaPartText(*outcome.ha));
  if (outcome.query_failed) return "query failed";
  return fmt::format("{} stuck, {}/{} alerts sent", outcome.found, outcome.sent, outcome.found);
}

// "staging: " for an instance's name, else nothing.
std::string InstancePrefix(std::string_view instance) {
  return instance.empty() ? std::string() : fmt::format("{}: ", instance);
}

}  // namespace

std::string StartupStatus(size_t jobs, std::optional<WallTime> next_check, std::string_view instance) {
  if (jobs == 0) return InstancePrefix(instance) + "no reset times; restart to pick up new ones";
  return fmt::format("{}{} checks a day{}", InstancePrefix(instance), jobs, NextCheck(next_check));
}

std::string CheckStatus(const CheckOutcome& outcome, std::optional<bool> heartbeat, std::optional<WallTime> next_check,
                        std::string_view instance) {
  const std::string pinged = heartbeat ? (*heartbeat ? "; heartbeat sent" : "; heartbeat failed") : "";
  return fmt::format("{}last check {} UTC ({}{}): {}{}{}", InstancePrefix(instance), FormatHourMinuteUtc(outcome.now),
                     outcome.check_type, RanAs(outcome), StatusFigures(outcome), pinged, NextCheck(next_check));
}

}  // namespace bam
