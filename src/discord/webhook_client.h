// The webhook client's core: picks the target URL and the sender name, writes
// the JSON body and posts it within a 10-second deadline, then judges the
// reply by its status. Logs only its success line. Keeps no state between
// calls; safe for concurrent calls from several threads.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "discord/discord.h"
#include "discord/https_post.h"
#include "discord/settings.h"

namespace bam {

// How long one post may take, counted from the end of serialisation.
constexpr std::chrono::seconds kWebhookDeadline{10};

class WebhookClient {
 public:
  // `settings` and `fallbackURL` are read on every call and must outlive
  // the client; `env` names the proxies and trusted roots.
  WebhookClient(const DiscordSettings& settings, const std::string& fallbackURL, HttpEnvironment env, Clock& clock,
                Logger& logger)
      : settings_(settings), fallbackURL_(fallbackURL), env_(std::move(env)), clock_(clock), logger_(logger) {}

  // Posts `content` and `embed` to the configured webhook URL, else to
  // `webhookURL`, else to the fallback. Errors: "discord webhook URL is
  // empty" (nothing sent, nothing logged), "create request: ...", "http
  // request failed: ...", "discord API error: status <code>: <reply text>".
  Error Send(std::string_view webhookURL, std::string_view content, DiscordEmbed embed) const;

 private:
  const DiscordSettings& settings_;
  const std::string& fallbackURL_;
  const HttpEnvironment env_;
  Clock& clock_;
  Logger& logger_;
};

}  // namespace bam
