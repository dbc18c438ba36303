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

// One run here, as `part` where several instances share the checks; true
// when it was complete.
bool RunHere(int offsetMinutes, std::string_view checkType, WallTime due, const CheckHooks& hooks,
             std::optional<HaPart> part) {
  bool complete = false;
  const CheckContext ctx{
      SystemClock(), ServiceLogger(),
      [](MonoTime deadline, WallTime window_start, WallTime window_end, std::vector<BindAgent>* rows) {
        return QueryStuckAgents(*db, deadline, window_start, window_end, rows);
      },
      [](const BindAgent& agent, std::string_view type, int minutes) { return sendDiscordAlert(agent, type, minutes); },
      [&](const CheckOutcome& outcome) {
        CheckOutcome told = outcome;
        told.ha = part;
        complete = told.complete();
        if (hooks.report) hooks.report(told);
      },
      ProcessNotice()};
  RunStuckAgentCheck(ctx, offsetMinutes, checkType, due);
  return complete;
}

}  // namespace

void checkBindAgentStatusForTime(int offsetMinutes, std::string_view checkType, WallTime due,
                                 const CheckHooks& hooks) {
  if (hooks.started) hooks.started(checkType);
  if (!hooks.ha) {
    RunHere(offsetMinutes, checkType, due, hooks, std::nullopt);
    return;
  }
  const HaPart part = RunGuardedCheck(*hooks.ha, CheckJob{offsetMinutes, checkType}, due, [&](HaPart as) {
    return RunHere(offsetMinutes, checkType, due, hooks, as);
  });
  CheckOutcome outcome{SystemClock().Now(), checkType};
  outcome.ha = part;
  if (!outcome.ran_here() && hooks.report) hooks.report(outcome);
}

}  // namespace bam
