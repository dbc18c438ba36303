// The Discord webhook client of the process: the fallback settings, the one
// client every post of the service goes through, set up once at start-up,
// and the entry point that posts one message with one embed and reports by
// an error value whether Discord accepted it (a status from 200 to 299).
// Safe to call from several threads at once. No error text carries the
// webhook URL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "discord/message.h"
#include "discord/settings.h"
#include "discord/webhook_client.h"
#include "http/https_post.h"

namespace bam {

// The deployment's fallback webhook URL: the environment variable
// DEFAULT_WEBHOOK_URL as InitDiscord found it, empty when unset. Written once
// by InitDiscord, read only afterwards.
extern std::string DefaultWebhookURL;
// The sender name used when the configuration names none.
extern const std::string DefaultUsername;

// Start-up, on the main thread before any thread posts: reads
// DEFAULT_WEBHOOK_URL into DefaultWebhookURL, takes the proxy and
// certificate variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their
// lower-case forms, SSL_CERT_FILE, SSL_CERT_DIR), sets up libcurl and makes
// the process's webhook client over `settings`, which are read on every post
// and must live until the process ends. Error: "init http client: <why>".
Error InitDiscord(const DiscordSettings& settings);

// The process's one webhook client, made by InitDiscord: the system clock,
// the service logger, the process's buckets and stop deadline.
const WebhookClient& ProcessWebhookClient();
// The proxy and certificate variables as InitDiscord read them, for every
// HTTPS request of the process.
const HttpEnvironment& ProcessHttpEnvironment();

// Posts `embed` (with `content`) through the process's client: to the
// configured webhook_url, else `webhookURL`, else DefaultWebhookURL, under
// the configured username, else DefaultUsername, within `options`. Errors
// as WebhookClient::Post.
Error SendDiscordWebhookEmbed(std::string_view webhookURL, std::string_view content, DiscordEmbed embed,
                              const SendOptions& options = {});

}  // namespace bam
