/*
 * Carries one check from query to figures using only the collaborators in CheckContext. The rows
 * are read in one go, then handed to the delivery in order, one message at a time, while a
 * callback counts the accepted alerts. A failed query, an empty result and a finished send loop
 * each return their own outcome.
 */
#include "check/run.h"

#include <algorithm>
#include <chrono>

#include "base/duration_format.h"
#include "base/time_format.h"

namespace bam {

// Subtracts first, then rounds down: a run due at 10:04:30 with offset 4 gives 10:00:30, hence
// 10:00:00.
WallTime WindowStart(int offsetMinutes, WallTime due) {
  return std::chrono::floor<std::chrono::minutes>(due - std::chrono::minutes(offsetMinutes));
}

CheckOutcome RunStuckAgentCheck(const CheckContext& ctx, int offsetMinutes, std::string_view checkType, WallTime due) {
  const MonoTime start = ctx.clock.MonotonicNow();
  const WallTime now = ctx.clock.Now();
  const WallTime window_start = WindowStart(offsetMinutes, due);
  const WallTime window_end = window_start + std::chrono::minutes(1);

  ctx.logger.Logf("[CHECK] ========== {} ({} min after reset) ==========", checkType, offsetMinutes);
  ctx.logger.Logf("[CHECK] Current time: {}", FormatDateTimeUtc(now));
  ctx.logger.Logf("[CHECK] Looking for daily_reset_at between: {} - {}", FormatTimeUtc(window_start),
                  FormatTimeUtc(window_end));

  CheckOutcome outcome{now, checkType};
  std::vector<BindAgent> stuckAgents;
  // The deadline is on the monotonic clock, so setting the wall clock neither stretches nor
  // shortens it.
  const Error err =
      ctx.source.Query(ctx.clock.MonotonicNow() + kStuckAgentQueryTimeout, window_start, window_end, &stuckAgents);
  if (err) {
    ctx.logger.Logf("[ERROR] Query failed: {}", err.message());
    ctx.delivery.QueryFailed(checkType, window_start, window_end, err);
    // Without this flag complete() would see 0 sent of 0 found and take the failed run for a
    // finished one.
    outcome.query_failed = true;
    outcome.query_error = err.message();
    outcome.duration = ctx.clock.MonotonicNow() - start;
    return outcome;
  }

  // Also stores the duration in `outcome`, so it has to run before the outcome is returned.
  const auto log_duration = [&] {
    outcome.duration = ctx.clock.MonotonicNow() - start;
    ctx.logger.Logf("[CHECK] Duration: {}\n", FormatDuration(outcome.duration));
  };

  if (stuckAgents.empty()) {
    ctx.logger.Logf("[CHECK] \u2713 All clear! No stuck agents for reset_at={}", FormatHourMinuteUtc(window_start));
    log_duration();
    return outcome;
  }

  ctx.logger.Logf("[CHECK] \u26a0\ufe0f Found {} bind agents stuck in status 4 or 8", stuckAgents.size());
  ctx.logger.Logf("[CHECK] These agents did NOT reset to 0 after {} minutes", offsetMinutes);

  size_t successCount = 0;
  // A failed alert is logged and left out of the count, and the loop goes on; sent then stays
  // below found and complete() is false.
  const AgentOutcome count = [&](const BindAgent& agent, const Error& alert_err) {
    if (alert_err) {
      ctx.logger.Logf("[ERROR] Failed Discord alert for bind_agent_id={}: {}", agent.ID, alert_err.message());
      return;
    }
    ++successCount;
  };
  const std::span<const BindAgent> all(stuckAgents);
  for (size_t next = 0; next < all.size();) {
    // The clamp keeps the loop moving and inside the rows: an answer of 0 becomes 1, and with 12
    // rows and answers of 10 the second message takes the 2 left.
    const size_t carried =
        std::clamp<size_t>(ctx.delivery.NextMessageSize(all.subspan(next), checkType, offsetMinutes), 1,
                           all.size() - next);
    ctx.delivery.SendAlerts(all.subspan(next, carried), checkType, offsetMinutes, count);
    next += carried;
  }

  ctx.logger.Logf("[CHECK] Discord alerts: {}/{} sent successfully", successCount, stuckAgents.size());
  log_duration();
  outcome.found = stuckAgents.size();
  outcome.sent = successCount;
  return outcome;
}

}  // namespace bam
