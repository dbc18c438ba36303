#include "check/check.h"

#include "base/host_name.h"
#include "check/run_delivery.h"
#include "check/stuck_agents.h"
#include "database/database.h"
#include "database/errors.h"
#include "discord/alert.h"
#include "discord/discord.h"

namespace bam {
namespace {

// One run here, as `part` where several instances share the checks; true
// when it was complete.
bool RunHere(int offsetMinutes, std::string_view checkType, WallTime due, const CheckHooks& hooks,
             std::optional<HaPart> part) {
  const WebhookClient client = ProcessWebhookClient(ServiceLogger());
  const DeliveryContext posting{SystemClock(), ProcessZone(), ServiceLogger(), client, ProcessDiscordSettings(),
                                HostName(),
                                [](std::string_view error) { return RedactLogin(error, db->settings()); }};
  RunDelivery delivery(posting, sendDiscordAlert);
  bool complete = false;
  CheckContext ctx{SystemClock(), ServiceLogger(),
                   [](MonoTime deadline, WallTime window_start, WallTime window_end, std::vector<BindAgent>* rows) {
                     return QueryStuckAgents(*db, deadline, window_start, window_end, rows);
                   },
                   nullptr,
                   [&](const CheckOutcome& outcome) {
                     CheckOutcome told = outcome;
                     told.rate_limited = delivery.rate_limited();
                     told.ha = part;
                     complete = told.complete();
                     if (hooks.report) hooks.report(told);
                   }};
  delivery.Attach(&ctx);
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
  const HaPart part = RunGuardedCheck(*hooks.ha, LockedCheck{checkType, offsetMinutes}, due, [&](HaPart as) {
    return RunHere(offsetMinutes, checkType, due, hooks, as);
  });
  CheckOutcome outcome{SystemClock().Now(), checkType};
  outcome.ha = part;
  if (!outcome.ran_here() && hooks.report) hooks.report(outcome);
}

}  // namespace bam
