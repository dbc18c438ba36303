/*
 * Connects a run's callbacks to the webhook client. Single alerts, packed alerts and the failure
 * notice all use the same `options_`, so they draw on one retry budget and add to one 429 count.
 * Plan chooses how many records the next message takes, and the callbacks capture `this`, so they
 * work only while this object lives.
 */
#include "check/run_delivery.h"

#include "discord/alert.h"
#include "discord/check_failure_notice.h"

namespace bam {

// `packing_` is never reset: once WouldWait has said yes it is not asked again, even if the limit
// has room later.
size_t RunDelivery::Plan(std::span<const BindAgent> rest, std::string_view checkType, int minutesAfterReset) {
  if (!ctx_.settings.PackWhenLimited) return 1;
  // From the first alert the limit would hold back, the run packs the rest.
  packing_ = packing_ || ctx_.client.WouldWait("");
  return packing_ ? AlertsThatFit(rest, checkType, minutesAfterReset, ctx_.clock.Now(), ctx_.zone) : 1;
}

void RunDelivery::Attach(CheckContext* check) {
  check->alert = [this](const BindAgent& agent, std::string_view checkType, int minutesAfterReset) {
    return alert_(agent, checkType, minutesAfterReset, options_);
  };
  check->plan = [this](std::span<const BindAgent> rest, std::string_view checkType, int minutesAfterReset) {
    return Plan(rest, checkType, minutesAfterReset);
  };
  check->packed = [this](std::span<const BindAgent> agents, std::string_view checkType, int minutesAfterReset,
                         const AlertOutcome& done) {
    const AlertContext alerts{ctx_.clock, ctx_.zone, ctx_.logger, {}, [this](std::vector<DiscordEmbed> embeds) {
                                return ctx_.client.SendEmbeds("", "", std::move(embeds), options_);
                              }};
    SendPackedAlerts(alerts, agents, checkType, minutesAfterReset, done);
  };
  // With notices turned off, `check->notice` is left as the caller had it.
  if (!ctx_.settings.NotifyCheckFailures) return;
  check->notice = [this](std::string_view checkType, WallTime window_start, WallTime window_end, const Error& err) {
    // The error text is redacted before it enters the notice, and the notice's own result is
    // dropped.
    const NoticeContext notice{ctx_.clock, ctx_.logger,
                               [this](std::string_view url, std::string_view content, DiscordEmbed embed) {
                                 return ctx_.client.Send(url, content, std::move(embed), options_);
                               },
                               ctx_.host};
    (void)SendCheckFailureNotice(notice,
                                 CheckFailure{checkType, window_start, window_end, ctx_.redact(err.message())});
  };
}

}  // namespace bam
