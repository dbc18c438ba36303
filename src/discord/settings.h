// The webhook settings, as the configuration file's `discord` section gives
// them. The URL and the sender name may be empty; the webhook client then
// uses its fallbacks.
#pragma once

#include <string>

#include "config/keys.h"

namespace bam {

struct DiscordSettings {
  std::string WebhookURL;
  std::string Username;
  bool NotifyCheckFailures = true;  // a failed check query tells the channel
  bool PackWhenLimited = true;      // alerts held back by the rate limit share messages
};

inline const SettingKey<DiscordSettings> kDiscordKeys[] = {
    {"webhook_url", &DiscordSettings::WebhookURL, "the webhook alerts are posted to"},
    {"username", &DiscordSettings::Username, "the sender name shown with each alert"},
    {"notify_check_failures", &DiscordSettings::NotifyCheckFailures,
     "a check whose query fails tells the channel with one orange notice"},
    {"pack_when_limited", &DiscordSettings::PackWhenLimited,
     "once Discord's rate limit would hold alerts back, a check's remaining alerts go up to ten to a message"},
};

}  // namespace bam
