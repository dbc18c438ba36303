/*
 * Sizes and posts the messages of one run and keeps what must last between them: the retry budget,
 * the 429 count, whether packing has begun and whether the mention has gone out. The run asks
 * NextMessageSize before each SendAlerts, and an accepted message is passed to the tracker.
 * QueryFailed posts a notice instead of alerts.
 */
#include "check/run_posts.h"

#include <algorithm>
#include <vector>

#include "database/errors.h"
#include "discord/check_failure_notice.h"
#include "discord/discord_limits.h"
#include "discord/resolved.h"

namespace bam {
namespace {

std::vector<AlertRecord> AlertRecordsOf(std::span<const BindAgent> agents) {
  std::vector<AlertRecord> records;
  records.reserve(agents.size());
  for (const BindAgent& agent : agents) records.push_back(AlertRecordOf(agent));
  return records;
}

}  // namespace

AlertRecord AlertRecordOf(const BindAgent& agent) {
  return AlertRecord{agent.ID, agent.Status, agent.DailyResetAt, agent.ServiceName, agent.AccidSnid, agent.AgentName};
}

// The poster's options point at `budget_` and `rate_limited_`, which are declared before it and so
// exist first; copying is deleted, which keeps those pointers valid.
RunPosts::RunPosts(const PostingContext& ctx)
    : ctx_(ctx), poster_(ctx.client, SendOptions{&budget_, std::nullopt, &rate_limited_}) {}

size_t RunPosts::NextMessageSize(std::span<const BindAgent> rest, std::string_view checkType, int minutesAfterReset) {
  if (!ctx_.client.settings().PackWhenLimited) return 1;
  // From the first alert the limit would hold back, the run packs the rest.
  packing_ = packing_ || ctx_.client.WouldWait("");
  if (!packing_) return 1;
  // Only the records that could fit in one message are converted, not the whole remainder for
  // every message.
  return AlertsThatFit(AlertRecordsOf(rest.first(std::min<size_t>(rest.size(), kMaxEmbedsPerMessage))), checkType,
                       minutesAfterReset, ctx_.clock.Now(), ctx_.zone, ReserveUnits());
}

// The mention stays on each message until one is accepted, so a failed first message does not lose
// the ping.
MessageOptions RunPosts::NextMessage() const {
  MessageOptions message;
  if (!mentioned_) message.content = ctx_.client.settings().Mention;
  message.keep_id = ctx_.tracker != nullptr && ctx_.tracker->EditsAlerts();
  return message;
}

// Used both to size a message and to post it, so the two steps allow for the same room.
size_t RunPosts::ReserveUnits() const {
  return ctx_.tracker != nullptr && ctx_.tracker->EditsAlerts() ? kResolvedLineUnits : 0;
}

void RunPosts::SendAlerts(std::span<const BindAgent> agents, std::string_view checkType, int minutesAfterReset,
                          const AgentOutcome& done) {
  const std::vector<AlertRecord> records = AlertRecordsOf(agents);
  const AlertContext alerts{ctx_.clock, ctx_.zone, ctx_.logger, poster_, NextMessage(), ReserveUnits()};
  SentMessage sent;
  bool accepted = false;
  PostAlerts(
      alerts, records, checkType, minutesAfterReset,
      [&](size_t index, const Error& err) {
        // Overwritten for each record; as they all travel in one message, the last outcome serves
        // for the whole.
        accepted = !err;
        done(agents[index], err);
      },
      &sent);
  // The mention pings once per run: with the first message that went out.
  mentioned_ = mentioned_ || accepted;
  // Only an accepted message is tracked, with `sent` as PostAlerts filled it.
  if (accepted && ctx_.tracker != nullptr) {
    ctx_.tracker->Alerted(CheckJob{minutesAfterReset, checkType}, ctx_.reset_minute, agents, sent);
  }
}

void RunPosts::QueryFailed(std::string_view checkType, WallTime window_start, WallTime window_end, const Error& err) {
  if (!ctx_.client.settings().NotifyCheckFailures) return;
  // The mention is taken without checking `mentioned_`, since a run whose query failed ends before
  // any alert could carry it.
  const NoticeContext notice{ctx_.clock, ctx_.logger, poster_, ctx_.host, ctx_.client.settings().Mention};
  (void)SendCheckFailureNotice(notice,
                               CheckFailure{checkType, window_start, window_end, RedactLogin(err.message(), ctx_.login)});
}

}  // namespace bam
