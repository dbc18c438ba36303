#include "discord/discord.h"

#include <cstdlib>

#include "base/logger.h"
#include "discord/webhook_client.h"

namespace bam {
namespace {

// Set once by InitDiscord before other threads exist; read only afterwards.
const DiscordSettings kNoSettings;
const DiscordSettings* settings = &kNoSettings;
HttpEnvironment environment;

}  // namespace

std::string DefaultWebhookURL;
const std::string DefaultUsername = "Zelvora Agents Monitor";

Error InitDiscord(const DiscordSettings* configured) {
  settings = configured != nullptr ? configured : &kNoSettings;
  const char* url = std::getenv("DEFAULT_WEBHOOK_URL");
  DefaultWebhookURL = url != nullptr ? url : "";
  environment = HttpEnvironmentFromProcess();
  return InitHttpClient();
}

const DiscordSettings& ProcessDiscordSettings() { return *settings; }

const HttpEnvironment& ProcessHttpEnvironment() { return environment; }

WebhookClient ProcessWebhookClient(Logger& logger, Clock& clock) {
  return WebhookClient(*settings, DefaultWebhookURL, DefaultUsername, environment, clock, logger);
}

Error SendDiscordWebhookEmbed(std::string_view webhookURL, std::string_view content, DiscordEmbed embed,
                              const SendOptions& options) {
  return ProcessWebhookClient(ServiceLogger()).Send(webhookURL, content, std::move(embed), options);
}

}  // namespace bam
