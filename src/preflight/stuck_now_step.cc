#include "preflight/stuck_now_step.h"

#include <fmt/format.h>

#include "base/memory_log.h"
#include "base/time_format.h"
#include "check/check_job.h"
#include "check/run.h"
#include "check/stuck_agents.h"
#include "database/database.h"

namespace bam {
namespace {

constexpr std::string_view kStep = "stuck now";

}  // namespace

void CheckStuckNow(std::chrono::minutes at, Clock& clock, Report& report) {
  const WallTime reset_minute = std::chrono::floor<std::chrono::days>(clock.Now()) + at;
  const WallTime check_time = reset_minute + std::chrono::minutes(kFirstCheck.offset_minutes);
  MemoryLog log(clock, ProcessZone());  // the check's own records are not shown

  Error query_error;
  WallTime window_start{}, window_end{};
  std::vector<BindAgent> found;
  const CheckContext ctx{
      clock,
      log.logger(),
      [&](MonoTime deadline, WallTime start, WallTime end, std::vector<BindAgent>* rows) {
        window_start = start;
        window_end = end;
        query_error = QueryStuckAgents(*db, deadline, start, end, rows);
        return query_error;
      },
      [&](const BindAgent& agent, std::string_view, int) {
        found.push_back(agent);
        return Error();
      },
  };
  // Run as if due at the check's instant: the window is that check's own.
  RunStuckAgentCheck(ctx, kFirstCheck.offset_minutes, kFirstCheck.check_type, check_time);

  if (query_error) {
    report.Fail(kStep, "stuck-agent query: " + query_error.message());
    return;
  }
  report.Ok(kStep, fmt::format("the first check at {} UTC would alert {} record{} (daily_reset_at {} - {} UTC)",
                               FormatDateTimeUtc(check_time), found.size(), found.size() == 1 ? "" : "s",
                               FormatDateTimeUtc(window_start), FormatTimeUtc(window_end)));
  for (const BindAgent& agent : found) {
    report.Ok(kStep, fmt::format("id={} service={:?} account={:?} agent={:?} status={}", agent.ID, agent.ServiceName,
                                 agent.AccidSnid, agent.AgentName, agent.Status));
  }
}

}  // namespace bam
