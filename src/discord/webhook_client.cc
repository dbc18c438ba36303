#include "discord/webhook_client.h"

#include <fmt/format.h>

#include "base/duration_format.h"
#include "base/text_escape.h"
#include "discord/discord_limits.h"
#include "discord/json_writer.h"
#include "discord/rate_limit_reply.h"

namespace bam {
namespace {

Error Stopping() { return Error::Wrap("stopping", Error::New("alert not sent")); }

// Writes a wait's record and tells the report of it.
void WaitRecord(Logger& logger, const SendOptions& options, std::string record) {
  logger.Log(record);
  if (options.report != nullptr) options.report->waits.push_back(std::move(record));
}

Error StatusError(const HttpReply& reply) {
  return Errorf(ErrorCode::kServer, "discord API error: status {}: {}", reply.Status, EscapeControls(reply.Body));
}

}  // namespace

std::string SentRecord(long status) { return fmt::format("[DISCORD] Webhook sent successfully (status {})", status); }

std::string ChooseWebhookURL(const DiscordSettings& settings, std::string_view webhookURL,
                             std::string_view fallback_url) {
  if (!settings.WebhookURL.empty()) return settings.WebhookURL;
  return std::string(webhookURL.empty() ? fallback_url : webhookURL);
}

const std::string& ChooseUsername(const DiscordSettings& settings, const std::string& default_username) {
  return settings.Username.empty() ? default_username : settings.Username;
}

DiscordMessage BuildMessage(std::vector<DiscordEmbed> embeds, const MessageOptions& message, std::string username) {
  DiscordMessage built;
  built.Content = message.content;
  built.Username = std::move(username);
  built.Embeds = std::move(embeds);
  return built;
}

Error WebhookClient::Post(std::string_view webhookURL, std::vector<DiscordEmbed> embeds, const MessageOptions& message,
                          const SendOptions& options) const {
  const std::string url = ChooseWebhookURL(settings_, webhookURL, fallback_url_);
  if (url.empty()) return Error::New("discord webhook URL is empty", ErrorCode::kInvalidArgument);
  if (embeds.empty() || embeds.size() > kMaxEmbedsPerMessage) {
    return Errorf(ErrorCode::kInvalidArgument, "a message carries 1 to {} embeds, not {}", kMaxEmbedsPerMessage,
                  embeds.size());
  }
  const DiscordMessage built = BuildMessage(std::move(embeds), message, ChooseUsername(settings_, default_username_));
  return Deliver(url, MarshalDiscordMessage(built), options);
}

bool WebhookClient::WouldWait(std::string_view webhookURL) const {
  const std::string url = ChooseWebhookURL(settings_, webhookURL, fallback_url_);
  return !url.empty() && buckets_.WouldWait(url, clock_.MonotonicNow());
}

Error WebhookClient::Deliver(const std::string& url, const std::string& body, const SendOptions& options) const {
  RetryBudget own_budget;
  TransientRetry transient(options.budget != nullptr ? *options.budget : own_budget, jitter_);
  // A post waiting in the line looks at its bounds again once the stop begins.
  const StopDeadline::Listener wake = stop_.OnBegin([this] { buckets_.WakeAll(); });
  WebhookBuckets::Place place(buckets_, url, clock_);
  const std::optional<MonoTime>& give_up_at = options.give_up_at;
  // The wait after a 429 is named by its own record.
  bool after_limit = false;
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
    if (const std::optional<MonoTime> bound = stop_.Bound(); bound && when > *bound) return Stopping();
    if (give_up_at && when > *give_up_at) return last;
    return std::nullopt;
  };

  for (int limited_attempts = 0;;) {
    switch (place.Await(bounds)) {
      case WebhookBuckets::Turn::kGo:
        break;
      case WebhookBuckets::Turn::kStopped:
        return Stopping();
      case WebhookBuckets::Turn::kTimeUp:
        return last ? last : Error::New("rate limit wait exceeds the time limit", ErrorCode::kDeadlineExceeded);
    }
    after_limit = false;
    // One attempt has the HTTPS client's own limit, counted after any wait.
    MonoTime deadline = clock_.MonotonicNow() + kClientTimeout;
    if (give_up_at && *give_up_at < deadline) deadline = *give_up_at;
    HttpReply reply;
    const Error err = HttpPost(env_, clock_, deadline, url, kJsonContentType, body, &reply);
    const MonoTime received = clock_.MonotonicNow();
    if (!err) {
      if (const std::optional<BucketHeaders> bucket = ReadBucketHeaders(reply)) {
        buckets_.Observe(url, bucket->Remaining, bucket->ResetAfter, received);
      }
      if (reply.Status >= 200 && reply.Status <= 299) {
        logger_.Log(SentRecord(reply.Status));
        if (options.report != nullptr) options.report->status = reply.Status;
        return Error();
      }
    }
    last = err ? err : StatusError(reply);

    if (!err && reply.Status == 429) {
      if (options.rate_limited != nullptr) ++*options.rate_limited;
      const RateLimited limited = ReadRateLimited(reply, clock_.Now());
      if (limited.TooLong) return last;
      buckets_.Limited(url, limited.Global, received + limited.Wait);
      if (++limited_attempts >= kMaxRateLimitedAttempts) return last;
      // The wait this post will take: the 429's, or the bucket's refill
      // that the same reply announced, whichever is later.
      const MonoTime ready = buckets_.ReadyAt(url, received);
      if (const std::optional<Error> end = refusal(ready)) return *end;
      WaitRecord(logger_, options,
                 fmt::format("[DISCORD] Rate limited (status 429), retrying in {}", FormatDuration(ready - received)));
      after_limit = true;
      continue;  // keeping its turn
    }

    const std::optional<std::chrono::nanoseconds> wait = transient.NextWait(err, reply, clock_.Now());
    if (!wait) return last;
    const MonoTime when = clock_.MonotonicNow() + *wait;
    if (const std::optional<Error> end = refusal(when)) return *end;
    WaitRecord(logger_, options,
               fmt::format("[DISCORD] Delivery failed ({}), retrying in {}", last.message(), FormatDuration(*wait)));
    // Others may post while this one waits; it then queues again.
    place.Leave();
    if (!stop_.SleepUntil(clock_, when)) return Stopping();
  }
}

}  // namespace bam
