#include "check/check.h"

#include "base/host_name.h"
#include "check/stuck_agents.h"
#include "database/database.h"
#include "database/errors.h"
#include "discord/alert.h"
#include "discord/check_failure_notice.h"
#include "discord/discord.h"

namespace bam {
namespace {

// The notice of a failed query, as the configuration asks: none when
// notify_check_failures is off.
QueryFailureNotice ProcessNotice() {
  if (!ProcessDiscordSettings().NotifyCheckFailures) return {};
  return [](std::string_view checkType, WallTime window_start, WallTime window_end, const Error& err) {
    const NoticeContext ctx{SystemClock(), ServiceLogger(), SendDiscordWebhookEmbed, HostName()};
    (void)SendCheckFailureNotice(
        ctx, CheckFailure{checkType, window_start, window_end, RedactLogin(err.message(), db->settings())});
  };
}

}  // namespace

void checkBindAgentStatusForTime(int offsetMinutes, std::string_view checkType, WallTime due,
                                 const CheckReport& report) {
  const CheckContext ctx{
      SystemClock(), ServiceLogger(),
      [](MonoTime deadline, WallTime window_start, WallTime window_end, std::vector<BindAgent>* rows) {
        return QueryStuckAgents(*db, deadline, window_start, window_end, rows);
      },
      [](const BindAgent& agent, std::string_view type, int minutes) { return sendDiscordAlert(agent, type, minutes); },
      report, ProcessNotice()};
  RunStuckAgentCheck(ctx, offsetMinutes, checkType, due);
}

}  // namespace bam
