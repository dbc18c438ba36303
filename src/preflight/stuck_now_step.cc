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

// The check's query on `db`, keeping the window it was asked for and its error.
class WatchedQuery final : public StuckAgentSource {
 public:
  Error Query(MonoTime deadline, WallTime start, WallTime end, std::vector<BindAgent>* rows) override {
    window_start = start;
    window_end = end;
    error = QueryStuckAgents(*db, deadline, start, end, rows);
    return error;
  }
  WallTime window_start{}, window_end{};
  Error error;
};

// Keeps the records the check would alert, and posts nothing.
class FoundRecords final : public CheckDelivery {
 public:
  size_t NextMessageSize(std::span<const BindAgent>, std::string_view, int) override { return 1; }
  void SendAlerts(std::span<const BindAgent> agents, std::string_view, int, const AgentOutcome& done) override {
    for (const BindAgent& agent : agents) {
      found.push_back(agent);
      done(agent, Error());
    }
  }
  void QueryFailed(std::string_view, WallTime, WallTime, const Error&) override {}
  std::vector<BindAgent> found;
};

}  // namespace

void CheckStuckNow(std::chrono::minutes at, Clock& clock, Report& report) {
  const WallTime reset_minute = std::chrono::floor<std::chrono::days>(clock.Now()) + at;
  const WallTime check_time = reset_minute + std::chrono::minutes(kFirstCheck.offset_minutes);
  MemoryLog log(clock, ProcessZone());  // the check's own records are not shown

  WatchedQuery query;
  FoundRecords delivery;
  // Run as if due at the check's instant: the window is that check's own.
  RunStuckAgentCheck({clock, log.logger(), query, delivery}, kFirstCheck.offset_minutes, kFirstCheck.check_type,
                     check_time);

  if (query.error) {
    report.Fail(kStep, "stuck-agent query: " + query.error.message());
    return;
  }
  const std::vector<BindAgent>& found = delivery.found;
  const WallTime window_start = query.window_start, window_end = query.window_end;
  report.Ok(kStep, fmt::format("the first check at {} UTC would alert {} record{} (daily_reset_at {} - {} UTC)",
                               FormatDateTimeUtc(check_time), found.size(), found.size() == 1 ? "" : "s",
                               FormatDateTimeUtc(window_start), FormatTimeUtc(window_end)));
  for (const BindAgent& agent : found) {
    report.Ok(kStep, fmt::format("id={} service={:?} account={:?} agent={:?} status={}", agent.ID, agent.ServiceName,
                                 agent.AccidSnid, agent.AgentName, agent.Status));
  }
}

}  // namespace bam
