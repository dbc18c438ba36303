/*
 * Joins the process-wide pool, clock, logger and webhook client to one check run or one alert. A
 * check tells the watcher it has started, then calls RunHere directly or through RunGuardedCheck,
 * which passes in this instance's part. RunHere reports the finished run to the tracker and then
 * the watcher; when the part says the check did not run here, the outer function reports it
 * instead.
 */
#include "check/check.h"

#include "base/logger.h"
#include "check/run_posts.h"
#include "check/stuck_agents.h"
#include "database/database.h"
#include "discord/alert.h"
#include "discord/discord.h"

namespace bam {
namespace {

// One run here, as `part` where several instances share the checks; true
// when it was complete.
bool RunHere(int offsetMinutes, std::string_view checkType, WallTime due, const CheckWiring& wiring,
             std::optional<HaPart> part) {
  // RunStuckAgentCheck derives its window the same way from `due`, so the tracker gets the minute
  // that was queried.
  const WallTime reset_minute = WindowStart(offsetMinutes, due);
  const PostingContext posting{SystemClock(), ProcessZone(), ServiceLogger(), wiring.client, wiring.host,
                               db->settings(), wiring.tracker, reset_minute};
  // Keeps a reference to `posting`, which must therefore be declared first. A new object per run
  // starts the retry budget and 429 count afresh.
  RunPosts posts(posting);
  PoolStuckAgents source(*db);
  CheckOutcome outcome = RunStuckAgentCheck({SystemClock(), ServiceLogger(), source, posts}, offsetMinutes, checkType, due);
  if (wiring.tracker != nullptr) wiring.tracker->CheckEnded(CheckJob{offsetMinutes, checkType}, reset_minute);
  outcome.rate_limited = posts.rate_limited();
  // Set before the watcher and complete() read the outcome, as both ran_here() and complete()
  // depend on the part.
  outcome.ha = part;
  if (wiring.watcher != nullptr) wiring.watcher->CheckEnded(outcome);
  return outcome.complete();
}

}  // namespace

void checkBindAgentStatusForTime(int offsetMinutes, std::string_view checkType, WallTime due,
                                 const CheckWiring& wiring) {
  if (wiring.watcher != nullptr) wiring.watcher->CheckStarted(checkType);
  if (!wiring.ha) {
    RunHere(offsetMinutes, checkType, due, wiring, std::nullopt);
    return;
  }
  const HaPart part = RunGuardedCheck(*wiring.ha, LockedCheck{checkType, offsetMinutes}, due, [&](HaPart as) {
    return RunHere(offsetMinutes, checkType, due, wiring, as);
  });
  // No figures exist for a check not run here: found and sent stay 0, so complete() depends on the
  // part alone.
  CheckOutcome outcome{SystemClock().Now(), checkType};
  outcome.ha = part;
  if (!outcome.ran_here() && wiring.watcher != nullptr) wiring.watcher->CheckEnded(outcome);
}

Error sendDiscordAlert(BindAgent agent, std::string_view checkType, int minutesAfterReset, const SendOptions& options) {
  ClientPoster poster(ProcessWebhookClient(), options);
  const AlertRecord record = AlertRecordOf(agent);
  Error err;
  // PostAlerts reports through the callback, so the single record's outcome is carried out in
  // `err`.
  PostAlerts({SystemClock(), ProcessZone(), ServiceLogger(), poster}, {&record, 1}, checkType, minutesAfterReset,
             [&err](size_t, const Error& posted) { err = posted; });
  return err;
}

}  // namespace bam
