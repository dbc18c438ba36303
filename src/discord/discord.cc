/*
 * Keeps the process's webhook client and the HTTP environment it is built from, and forwards
 * single-embed posts to that client. InitDiscord has to run before the accessors or a post: it
 * fills the fallback URL and the environment first, since the client is constructed from both.
 */
#include "discord/discord.h"

#include <cstdlib>
#include <optional>

#include "base/logger.h"

namespace bam {
namespace {

// Set once by InitDiscord before other threads exist; read only afterwards.
HttpEnvironment environment;
std::optional<WebhookClient> client;

}  // namespace

std::string DefaultWebhookURL;
const std::string DefaultUsername = "Zelvora Agents Monitor";

Error InitDiscord(const DiscordSettings& settings) {
  const char* url = std::getenv("DEFAULT_WEBHOOK_URL");
  DefaultWebhookURL = url != nullptr ? url : "";
  environment = HttpEnvironmentFromProcess();
  // The client exists even when InitHttpClient then fails, so only the returned error tells
  // whether start-up worked.
  client.emplace(settings, DefaultWebhookURL, DefaultUsername, environment, SystemClock(), ServiceLogger());
  return InitHttpClient();
}

// Dereferences the optional without a check; a call before InitDiscord is undefined behaviour.
const WebhookClient& ProcessWebhookClient() { return *client; }

const HttpEnvironment& ProcessHttpEnvironment() { return environment; }

Error SendDiscordWebhookEmbed(std::string_view webhookURL, std::string_view content, DiscordEmbed embed,
                              const SendOptions& options) {
  std::vector<DiscordEmbed> embeds;
  embeds.push_back(std::move(embed));
  return ProcessWebhookClient().Post(webhookURL, std::move(embeds), MessageOptions{content}, options);
}

}  // namespace bam
