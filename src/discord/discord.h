// The Discord webhook client: posts one message with one embed to a webhook
// over HTTPS and reports by an error value whether Discord accepted it (a
// status from 200 to 299). Safe to call from several threads at once. No
// error text carries the webhook URL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "discord/message.h"
#include "discord/settings.h"
#include "discord/webhook_client.h"

namespace bam {

// The deployment's fallback webhook URL: the environment variable
// DEFAULT_WEBHOOK_URL as InitDiscord found it, empty when unset. Written once
// by InitDiscord, read only afterwards.
extern std::string DefaultWebhookURL;
// The sender name used when the configuration names none.
extern const std::string DefaultUsername;

// Start-up, on the main thread before any thread posts: keeps `settings`
// (read on every post; must live until the process ends, may be null for
// none), reads DEFAULT_WEBHOOK_URL into DefaultWebhookURL, takes the proxy
// and certificate variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their
// lower-case forms, SSL_CERT_FILE, SSL_CERT_DIR) and sets up libcurl.
// Error: "init http client: <why>".
Error InitDiscord(const DiscordSettings* settings);

// The settings InitDiscord was given (the defaults before it ran).
const DiscordSettings& ProcessDiscordSettings();
// The proxy and certificate variables as InitDiscord read them, for every
// post of the process.
const HttpEnvironment& ProcessHttpEnvironment();

// The client that SendDiscordWebhookEmbed posts through (InitDiscord's
// settings, fallback URL and environment, the process's buckets and stop
// deadline) on `clock`, the system clock by default, writing its records to
// `logger`; both must outlive it.
WebhookClient ProcessWebhookClient(Logger& logger, Clock& clock = SystemClock());

// Posts `embed` (with `content`) to the configured webhook_url, else
// `webhookURL`, else DefaultWebhookURL, under the configured username, else
// DefaultUsername, within `options` (a check run's retry budget and the
// like). Errors as WebhookClient::Send (webhook_client.h).
Error SendDiscordWebhookEmbed(std::string_view webhookURL, std::string_view content, DiscordEmbed embed,
                              const SendOptions& options = {});

}  // namespace bam
