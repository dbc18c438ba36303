// The webhook settings, as the configuration file's `discord` section gives
// them. The URL and the sender name may be empty; the webhook client then
// uses its fallbacks.
#pragma once

#include <string>

namespace bam {

struct DiscordSettings {
  std::string WebhookURL;
  std::string Username;
  bool NotifyCheckFailures = true;  // notify_check_failures: a failed check query tells the channel
  bool PackWhenLimited = true;      // pack_when_limited: alerts held back by the rate limit share messages
};

}  // namespace bam
