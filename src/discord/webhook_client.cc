/*
 * Turns embeds into a JSON body and sends it until Discord accepts it or the call gives up. Post
 * and Edit each settle the URL, check the embed count and build the body and target, then hand
 * them to Deliver. Its loop takes a turn in the bucket's line, makes one attempt, and returns or
 * waits before the next. What replies tell of the rate limit goes into the shared buckets, so it
 * also holds back other posts that use them.
 */
#include "discord/webhook_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/duration_format.h"
#include "base/text_escape.h"
#include "discord/discord_limits.h"
#include "discord/json_members.h"
#include "discord/json_writer.h"
#include "discord/rate_limit_reply.h"
#include "discord/webhook_url.h"

namespace bam {
namespace {

Error Stopping() { return Error::Wrap("stopping", Error::New("alert not sent")); }

// Writes a wait's record and tells the report of it.
void WaitRecord(Logger& logger, const SendOptions& options, std::string record) {
  // Logged first, because the push_back below moves `record` away.
  logger.Log(record);
  if (options.report != nullptr) options.report->waits.push_back(std::move(record));
}

// A refusal; an edit of a message that is gone, or that may no longer be
// edited, is told apart.
Error StatusError(const HttpReply& reply) {
  const std::optional<std::string> code = TopLevelNumber(reply.Body, "code");
  // 10008 counts only together with a 404, while 30046 counts under whatever status it comes with.
  const bool gone = (reply.Status == 404 && code == "10008") || code == "30046";
  return Errorf(gone ? ErrorCode::kGone : ErrorCode::kServer, "discord API error: status {}: {}", reply.Status,
                EscapeControls(std::string_view(reply.Body).substr(0, kMaxReplyBytes)));
}

// The id of the message a reply to a post with wait=true carries; empty
// when it names none that reads as one.
std::string StoredMessageId(const HttpReply& reply) {
  const std::optional<std::string> id = TopLevelString(reply.Body, "id");
  // The id is handed back so that Edit can put it into its target; anything but 1 to 20 digits is
  // therefore treated as no id.
  if (!id || id->empty() || id->size() > 20 ||
      !std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  return *id;
}

Error CheckEmbedCount(const std::vector<DiscordEmbed>& embeds) {
  if (embeds.empty() || embeds.size() > kMaxEmbedsPerMessage) {
    return Errorf(ErrorCode::kInvalidArgument, "a message carries 1 to {} embeds, not {}", kMaxEmbedsPerMessage,
                  embeds.size());
  }
  return Error();
}

}  // namespace

std::string SentRecord(long status) { return fmt::format("[DISCORD] Webhook sent successfully (status {})", status); }

std::string ChooseWebhookURL(const DiscordSettings& settings, std::string_view webhookURL,
                             std::string_view fallback_url) {
  if (!settings.WebhookURL.empty()) return settings.WebhookURL;
  return std::string(webhookURL.empty() ? fallback_url : webhookURL);
}

const std::string& ChooseUsername(const DiscordSettings& settings, const std::string& default_username) {
  // The result refers to one of the two arguments, so both must outlive its use.
  return settings.Username.empty() ? default_username : settings.Username;
}

DiscordMessage BuildMessage(std::vector<DiscordEmbed> embeds, const MessageOptions& message,
                            const DiscordSettings& settings, const std::string& default_username) {
  DiscordMessage built;
  built.Content = message.content;
  built.Username = ChooseUsername(settings, default_username);
  built.Embeds = std::move(embeds);
  built.Mentions = MentionsOf(settings);
  if (message.silent) built.Flags = kSuppressNotifications;
  return built;
}

DiscordMessage BuildEdit(std::vector<DiscordEmbed> embeds, const DiscordSettings& settings) {
  DiscordMessage built;
  built.Embeds = std::move(embeds);
  built.Mentions = MentionsOf(settings);
  return built;
}

Error WebhookClient::Target(std::string_view webhookURL, std::string* url) const {
  *url = ChooseWebhookURL(settings_, webhookURL, fallback_url_);
  if (url->empty()) return Error::New("discord webhook URL is empty", ErrorCode::kInvalidArgument);
  return Error();
}

Error WebhookClient::Post(std::string_view webhookURL, std::vector<DiscordEmbed> embeds, const MessageOptions& message,
                          const SendOptions& options, std::string* message_id) const {
  std::string url;
  if (Error err = Target(webhookURL, &url)) return err;
  if (Error err = CheckEmbedCount(embeds)) return err;
  // Built once, ahead of Deliver, so each retry sends the same bytes.
  const std::string body =
      MarshalDiscordMessage(BuildMessage(std::move(embeds), message, settings_, default_username_));
  const std::string target = PostTarget(url, message.keep_id, settings_.ThreadId);
  // A stored message comes back whole: its embeds can be longer than an error's excerpt.
  const HttpRequest request{.url = target,
                            .content_type = kJsonContentType,
                            .body = body,
                            .max_reply_bytes = message.keep_id ? kMaxStoredMessageBytes : kMaxReplyBytes};
  HttpReply accepted;
  if (Error err = Deliver(request, PostBucket(url), options, &accepted)) return err;
  // Reached only after acceptance: on an error `*message_id` keeps its old value, while an
  // accepted reply without a usable id empties it and the post still succeeds.
  if (message.keep_id && message_id != nullptr) *message_id = StoredMessageId(accepted);
  return Error();
}

Error WebhookClient::Edit(std::string_view message_id, std::vector<DiscordEmbed> embeds,
                          const SendOptions& options) const {
  std::string url;
  if (Error err = Target("", &url)) return err;
  if (Error err = CheckEmbedCount(embeds)) return err;
  const std::string body = MarshalDiscordMessage(BuildEdit(std::move(embeds), settings_));
  const std::string target = EditTarget(url, message_id, settings_.ThreadId);
  const HttpRequest request{.method = "PATCH",
                            .url = target,
                            .content_type = kJsonContentType,
                            .body = body,
                            .max_reply_bytes = kMaxStoredMessageBytes};
  // Deliver stores the accepted reply through this pointer, so it needs a place although an edit
  // reads nothing from it.
  HttpReply accepted;
  return Deliver(request, EditBucket(url), options, &accepted);
}

bool WebhookClient::WouldWait(std::string_view webhookURL) const {
  const std::string url = ChooseWebhookURL(settings_, webhookURL, fallback_url_);
  // Asks under the same bucket key that Post delivers with, so both look at the same state.
  // Without a URL the answer is false, as Post would fail at once instead of waiting.
  return !url.empty() && buckets_.WouldWait(PostBucket(url), clock_.MonotonicNow());
}

Error WebhookClient::Deliver(const HttpRequest& request, const std::string& bucket, const SendOptions& options,
                             HttpReply* accepted) const {
  // Lives as long as the call, so without a shared budget the waits of all its attempts still draw
  // on one.
  RetryBudget own_budget;
  TransientRetry transient(options.budget != nullptr ? *options.budget : own_budget, jitter_);
  // A post waiting in the line looks at its bounds again once the stop begins.
  const StopDeadline::Listener wake = stop_.OnBegin([this] { buckets_.WakeAll(); });
  // Its destructor leaves the line on each return below, which lets the next post go.
  WebhookBuckets::Place place(buckets_, bucket, clock_);
  const std::optional<MonoTime>& give_up_at = options.give_up_at;
  // The wait after a 429 is named by its own record.
  bool after_limit = false;
  // `after_limit` is captured by reference, so the callback sees its value at the time of each
  // wait. A wait of exactly kQuietPacingWait is still left out of the records.
  const WebhookBuckets::TurnBounds bounds{stop_, give_up_at, [&](std::chrono::nanoseconds wait) {
                                            if (!after_limit && wait > kQuietPacingWait) {
                                              WaitRecord(logger_, options,
                                                         fmt::format("[DISCORD] Rate limited (bucket empty), waiting {}",
                                                                     FormatDuration(wait)));
                                            }
                                          }};
  Error last;
  // What ends the call instead of a wait until `when`, if anything: no wait
  // is begun that would end beyond the stop's bound or the give-up instant.
  const auto refusal = [&](MonoTime when) -> std::optional<Error> {
    // The stop is looked at first, so a wait that would pass both bounds reports the stop and not
    // the last attempt's error. Ending exactly on a bound is allowed.
    if (const std::optional<MonoTime> bound = stop_.Bound(); bound && when > *bound) return Stopping();
    if (give_up_at && when > *give_up_at) return last;
    return std::nullopt;
  };

  // Counts the 429s of the whole call; transient failures in between do not reset it.
  for (int limited_attempts = 0;;) {
    switch (place.Await(bounds)) {
      case WebhookBuckets::Turn::kGo:
        break;
      case WebhookBuckets::Turn::kStopped:
        return Stopping();
      case WebhookBuckets::Turn::kTimeUp:
        // `last` is unset until an attempt has failed, so a call that never got its first turn
        // needs an error of its own.
        return last ? last : Error::New("rate limit wait exceeds the time limit", ErrorCode::kDeadlineExceeded);
    }
    after_limit = false;
    // One attempt has the HTTPS client's own limit, counted after any wait.
    MonoTime deadline = clock_.MonotonicNow() + kClientTimeout;
    // With 3 seconds left until give_up_at, the attempt gets 3 seconds and not the full
    // kClientTimeout.
    if (give_up_at && *give_up_at < deadline) deadline = *give_up_at;
    HttpReply reply;
    const Error err = HttpSend(env_, clock_, deadline, request, &reply);
    // Read right after the send, since the refill and the pause below are counted from the reply's
    // arrival.
    const MonoTime received = clock_.MonotonicNow();
    if (!err) {
      // Taken from replies of whatever status, before the status is judged, so that ReadyAt below
      // already knows the refill a 429 announced.
      if (const std::optional<BucketHeaders> state = ReadBucketHeaders(reply)) {
        buckets_.Observe(bucket, state->Remaining, state->ResetAfter, received);
      }
      if (reply.Status >= 200 && reply.Status <= 299) {
        logger_.Log(SentRecord(reply.Status));
        if (options.report != nullptr) options.report->status = reply.Status;
        *accepted = std::move(reply);
        return Error();
      }
    }
    last = err ? err : StatusError(reply);

    if (!err && reply.Status == 429) {
      if (options.rate_limited != nullptr) ++*options.rate_limited;
      const RateLimited limited = ReadRateLimited(reply, clock_.Now());
      if (limited.TooLong) return last;
      // Recorded before the attempts are counted, so even the 429 that ends this call holds back
      // the other posts.
      buckets_.Limited(bucket, limited.Global, received + limited.Wait);
      // With a limit of 5, the fifth 429 returns at once, so a call waits out at most four.
      if (++limited_attempts >= kMaxRateLimitedAttempts) return last;
      // The wait this post will take: the 429's, or the bucket's refill
      // that the same reply announced, whichever is later.
      const MonoTime ready = buckets_.ReadyAt(bucket, received);
      if (const std::optional<Error> end = refusal(ready)) return *end;
      WaitRecord(logger_, options,
                 fmt::format("[DISCORD] Rate limited (status 429), retrying in {}", FormatDuration(ready - received)));
      after_limit = true;
      // The place still holds its ticket, so the next Await resumes at the head of the line and no
      // waiting post overtakes this one.
      continue;  // keeping its turn
    }

    const std::optional<std::chrono::nanoseconds> wait = transient.NextWait(err, reply, clock_.Now());
    if (!wait) return last;
    const MonoTime when = clock_.MonotonicNow() + *wait;
    // Checked before the record is written, so no retry is announced that will not be made.
    if (const std::optional<Error> end = refusal(when)) return *end;
    WaitRecord(logger_, options,
               fmt::format("[DISCORD] Delivery failed ({}), retrying in {}", last.message(), FormatDuration(*wait)));
    // Others may post while this one waits; it then queues again.
    place.Leave();
    // After the sleep, Await draws a new ticket at the back of the line, so posts that joined
    // meanwhile go first.
    if (!stop_.SleepUntil(clock_, when)) return Stopping();
  }
}

}  // namespace bam
