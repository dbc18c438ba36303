#include "check/check.h"

#include "check/stuck_agents.h"
#include "database/database.h"
#include "discord/alert.h"

namespace bam {

void checkBindAgentStatusForTime(int offsetMinutes, std::string_view checkType, const CheckReport& report) {
  const CheckContext ctx{
      SystemClock(), ServiceLogger(),
      [](MonoTime deadline, WallTime windowStart, WallTime windowEnd, std::vector<BindAgent>* rows) {
        return queryStuckAgents(*db, deadline, windowStart, windowEnd, rows);
      },
      [](const BindAgent& agent, std::string_view type, int minutes) { return sendDiscordAlert(agent, type, minutes); },
      report};
  runStuckAgentCheck(ctx, offsetMinutes, checkType);
}

}  // namespace bam
