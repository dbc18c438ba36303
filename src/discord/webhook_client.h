// The webhook client's core: picks the target URL and the sender name,
// writes the JSON body of one message (1 to 10 embeds) and posts it, each
// attempt within a 10-second deadline, then judges the reply by its status.
// It keeps to Discord's rate limits through the shared WebhookBuckets: posts
// to one webhook take turns in order of arrival, a post waits while the
// webhook's bucket is known to be empty, and a 429 is waited out (up to
// 10 minutes, keeping its turn) and the same body posted again, up to 5
// rate-limited attempts. Transient faults are tried again by the rule of
// transient_retry.h within a RetryBudget. Every wait ends by the process's
// stop bound (StopDeadline): a message not delivered by then fails with
// "stopping: alert not sent". Logs its success line, each retry and each
// long wait for the bucket. Safe for concurrent calls from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/stop_deadline.h"
#include "discord/message.h"
#include "discord/settings.h"
#include "discord/webhook_buckets.h"
#include "http/https_post.h"
#include "http/retry_budget.h"
#include "http/transient_retry.h"

namespace bam {

// How many attempts answered with 429 make a post give up.
constexpr int kMaxRateLimitedAttempts = 5;
// A wait for the bucket to refill up to this long writes no record.
constexpr std::chrono::seconds kQuietPacingWait{5};
// How much of a reply that carries a stored message is read: ten embeds of
// Discord's largest, escaped, fit.
constexpr size_t kMaxStoredMessageBytes = 64 * 1024;

// The URL a post goes to: the configured webhook_url, else `webhookURL`,
// else `fallback_url`. Only emptiness counts: nothing is trimmed or checked.
std::string ChooseWebhookURL(const DiscordSettings& settings, std::string_view webhookURL,
                             std::string_view fallback_url);
// The sender name of a post: the configured username, else `default_username`.
const std::string& ChooseUsername(const DiscordSettings& settings, const std::string& default_username);

// What one message's delivery did, for a caller that shows it in a form of
// its own (the check command): the records of the waits it took, in order,
// and the accepted reply's status.
struct DeliveryReport {
  std::vector<std::string> waits;  // "[DISCORD] Rate limited (status 429), retrying in 1.5s" and the like
  long status = 0;                 // 200 to 299 once accepted
};

// The record of an accepted message: "[DISCORD] Webhook sent successfully (status 204)".
std::string SentRecord(long status);

// What a message carries besides its embeds; a field left empty is left out
// of the body.
struct MessageOptions {
  std::string_view content = {};  // the message's plain text
  bool silent = false;       // posted with the flag that notifies no one
  // Waits for the stored message (wait=true), whose id the post hands back,
  // so that it can be edited later.
  bool keep_id = false;
};

// The body of one post of `embeds` with the options of `message`, under the
// configured sender name, else `default_username`, and, where `settings`
// name mentions, with allowed_mentions that let exactly those ping: the one
// place where every message the service posts is put together.
DiscordMessage BuildMessage(std::vector<DiscordEmbed> embeds, const MessageOptions& message,
                            const DiscordSettings& settings, const std::string& default_username);
// The body of an edit that replaces a message's embeds with `embeds` (its
// text and sender stay), with the allowed_mentions of BuildMessage.
DiscordMessage BuildEdit(std::vector<DiscordEmbed> embeds, const DiscordSettings& settings);

// The bounds and reports of one message's delivery.
struct SendOptions {
  // The check run's budget of transient-fault waits, shared by its alerts
  // and notices; null: the call gets a fresh budget of its own.
  RetryBudget* budget = nullptr;
  // Nothing of the call runs past this: no wait ends after it and no attempt
  // lasts beyond it; the call then returns its last attempt's error.
  std::optional<MonoTime> give_up_at = std::nullopt;
  // When set, incremented for every 429 reply received.
  int* rate_limited = nullptr;
  // When set, told what the delivery did.
  DeliveryReport* report = nullptr;
};

class WebhookClient {
 public:
  // `settings`, `fallback_url`, `default_username`, `buckets` and `stop` are
  // used on every call and must outlive the client; `env` names the proxies
  // and trusted roots; `clock` times the attempts and the waits; `jitter`
  // shortens the back-off waits.
  WebhookClient(const DiscordSettings& settings, const std::string& fallback_url, const std::string& default_username,
                HttpEnvironment env, Clock& clock, Logger& logger, WebhookBuckets& buckets,
                StopDeadline& stop = ProcessStopDeadline(), RetryJitter jitter = RandomJitter())
      : settings_(settings),
        fallback_url_(fallback_url),
        default_username_(default_username),
        env_(std::move(env)),
        clock_(clock),
        logger_(logger),
        buckets_(buckets),
        stop_(stop),
        jitter_(std::move(jitter)) {}
  // The same with the process's shared buckets and stop deadline.
  WebhookClient(const DiscordSettings& settings, const std::string& fallback_url, const std::string& default_username,
                HttpEnvironment env, Clock& clock, Logger& logger)
      : WebhookClient(settings, fallback_url, default_username, std::move(env), clock, logger, ProcessWebhookBuckets()) {}

  // Posts one message of `embeds` (1 to 10, retried as a whole) with the
  // options of `message` to the configured webhook URL, else to
  // `webhookURL`, else to the fallback, under the configured username, else
  // the default one. Errors: "discord webhook URL is empty" (nothing sent,
  // nothing logged), "create request: ...", "http request failed: ...",
  // "discord API error: status <code>: <reply text>" (for 429: the last
  // reply, once the attempts or the wait run out), each as its last attempt
  // gave it; "stopping: alert not sent" when the stop's bound came first.
  // With message.keep_id, `*message_id` (when given) gets the stored
  // message's id, empty when Discord's reply named none.
  Error Post(std::string_view webhookURL, std::vector<DiscordEmbed> embeds, const MessageOptions& message = {},
             const SendOptions& options = {}, std::string* message_id = nullptr) const;
  // Replaces the embeds of the message `message_id`, which a post with
  // keep_id made to the webhook Post would use. Errors as Post's; the edit
  // of a message Discord no longer has (404, code 10008) or no longer lets
  // be edited (code 30046) carries ErrorCode::kGone.
  Error Edit(std::string_view message_id, std::vector<DiscordEmbed> embeds, const SendOptions& options = {}) const;

  // Whether the rate limit would hold a post made now to the URL that Send
  // would use for `webhookURL`: its bucket is known to be empty, or a 429
  // asked for a wait that has not ended.
  bool WouldWait(std::string_view webhookURL) const;

  // The settings it posts with.
  const DiscordSettings& settings() const { return settings_; }

 private:
  // Sends `request` (whose bucket is `bucket`) until it is accepted or
  // given up; the accepted reply into `accepted`.
  Error Deliver(const HttpRequest& request, const std::string& bucket, const SendOptions& options,
                HttpReply* accepted) const;
  // The URL Post would use for `webhookURL`, or the error that no URL is set.
  Error Target(std::string_view webhookURL, std::string* url) const;

  const DiscordSettings& settings_;
  const std::string& fallback_url_;
  const std::string& default_username_;
  const HttpEnvironment env_;
  Clock& clock_;
  Logger& logger_;
  WebhookBuckets& buckets_;
  StopDeadline& stop_;
  const RetryJitter jitter_;
};

// Where the alerts and notices of one delivery post their messages: the
// webhook client in production (ClientPoster), a fake in the alert's tests.
class MessagePoster {
 public:
  virtual ~MessagePoster() = default;
  // Posts one message of `embeds` (1 to 10) with `message`'s options;
  // errors as WebhookClient::Post.
  // With message.keep_id, `*message_id` (when given) gets the stored
  // message's id.
  virtual Error Post(std::vector<DiscordEmbed> embeds, const MessageOptions& message,
                     std::string* message_id = nullptr) = 0;
};

// The client under the bounds of one delivery (a check run's budget, its
// count of 429 replies), to the webhook the configuration names.
class ClientPoster final : public MessagePoster {
 public:
  // `client`, and what `options` points to, must outlive the poster.
  ClientPoster(const WebhookClient& client, const SendOptions& options) : client_(client), options_(options) {}
  Error Post(std::vector<DiscordEmbed> embeds, const MessageOptions& message,
             std::string* message_id = nullptr) override {
    return client_.Post("", std::move(embeds), message, options_, message_id);
  }


 private:
  const WebhookClient& client_;
  const SendOptions options_;
};

}  // namespace bam
