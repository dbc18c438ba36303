#include "check/check.h"

#include "check/stuck_agents.h"
#include "database/database.h"
#include "discord/alert.h"

namespace bam {

void checkBindAgentStatusForTime(int offsetMinutes, std::string_view checkType, const CheckReport& report) {
  const CheckContext ctx{
      SystemClock(), ServiceLogger(),
      [](MonoTime deadline, WallTime window_start, WallTime window_end, std::vector<BindAgent>* rows) {
        return QueryStuckAgents(*db, deadline, window_start, window_end, rows);
      },
      [](const BindAgent& agent, std::string_view type, int minutes) { return sendDiscordAlert(agent, type, minutes); },
      report};
  RunStuckAgentCheck(ctx, offsetMinutes, checkType);
}

}  // namespace bam
