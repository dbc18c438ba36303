// The webhook client's core: picks the target URL and the sender name, writes
// the JSON body and posts it, each attempt within a 10-second deadline, then
// judges the reply by its status. It keeps to Discord's rate limits through
// the shared WebhookBuckets: a post waits while its webhook's bucket is known
// to be empty, and a 429 is waited out and the same body posted again, up to
// 5 rate-limited attempts and never for a wait over 60 s. Nothing else is
// retried. Logs its success line and each 429 it waits out. Safe for
// concurrent calls from several threads.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "discord/message.h"
#include "discord/https_post.h"
#include "discord/settings.h"
#include "discord/webhook_buckets.h"

namespace bam {

// How long one attempt may take, counted from its start after any wait.
constexpr std::chrono::seconds kWebhookDeadline{10};
// How many attempts answered with 429 make a post give up.
constexpr int kMaxRateLimitedAttempts = 5;

// The URL a post goes to: the configured webhook_url, else `webhookURL`,
// else `fallback_url`. Only emptiness counts: nothing is trimmed or checked.
std::string ChooseWebhookURL(const DiscordSettings& settings, std::string_view webhookURL,
                             std::string_view fallback_url);
// The sender name of a post: the configured username, else `default_username`.
const std::string& ChooseUsername(const DiscordSettings& settings, const std::string& default_username);

class WebhookClient {
 public:
  // `settings`, `fallback_url`, `default_username` and `buckets` are used on
  // every call and must outlive the client; `env` names the proxies and
  // trusted roots; `clock` times the attempts and the waits.
  WebhookClient(const DiscordSettings& settings, const std::string& fallback_url, const std::string& default_username,
                HttpEnvironment env, Clock& clock, Logger& logger, WebhookBuckets& buckets)
      : settings_(settings),
        fallback_url_(fallback_url),
        default_username_(default_username),
        env_(std::move(env)),
        clock_(clock),
        logger_(logger),
        buckets_(buckets) {}
  // The same with the process's shared buckets.
  WebhookClient(const DiscordSettings& settings, const std::string& fallback_url, const std::string& default_username,
                HttpEnvironment env, Clock& clock, Logger& logger)
      : WebhookClient(settings, fallback_url, default_username, std::move(env), clock, logger, ProcessWebhookBuckets()) {}

  // Posts `content` and `embed` to the configured webhook URL, else to
  // `webhookURL`, else to the fallback, under the configured username, else
  // the default one. Errors: "discord webhook URL is
  // empty" (nothing sent, nothing logged), "create request: ...", "http
  // request failed: ...", "discord API error: status <code>: <reply text>"
  // (for 429: the last reply, once the attempts or the wait run out).
  Error Send(std::string_view webhookURL, std::string_view content, DiscordEmbed embed) const;

 private:
  // Blocks until a post to `url` may go out, and no earlier than `not_before`.
  void AwaitTurn(const std::string& url, MonoTime not_before) const;

  const DiscordSettings& settings_;
  const std::string& fallback_url_;
  const std::string& default_username_;
  const HttpEnvironment env_;
  Clock& clock_;
  Logger& logger_;
  WebhookBuckets& buckets_;
};

// The client that SendDiscordWebhookEmbed posts through (InitDiscord's
// settings, fallback URL and environment, the system clock, the process's
// buckets), writing its records to `logger`, which must outlive it.
WebhookClient ProcessWebhookClient(Logger& logger);

}  // namespace bam
