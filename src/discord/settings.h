// The webhook settings, as the configuration file's `discord` section gives
// them. Either may be empty; the webhook client then uses its fallbacks.
#pragma once

#include <string>

namespace bam {

struct DiscordSettings {
  std::string WebhookURL;
  std::string Username;
};

}  // namespace bam
