// The Discord webhook client: posts one message with one embed to a webhook
// over HTTPS and reports by an error value whether Discord accepted it (a
// status from 200 to 299). Safe to call from several threads at once. No
// error text carries the webhook URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bam {

// One embed; fields in the order of their JSON keys.
struct DiscordEmbed {
  std::string Title;        // "title"
  std::string Description;  // "description"
  int64_t Color = 0;        // "color", 0xRRGGBB as a decimal number
  std::string Timestamp;    // "timestamp", RFC 3339
};

// The body of one webhook request; fields in the order of their JSON keys.
struct DiscordMessage {
  std::string Content;               // "content"
  std::string Username;              // "username"
  std::string AvatarURL;             // "avatar_url"
  std::vector<DiscordEmbed> Embeds;  // "embeds"
};

// The deployment's fallback webhook URL; empty unless supplied.
extern std::string DefaultWebhookURL;
// The sender name used when the configuration names none.
extern const std::string DefaultUsername;

// Posts `embed` (with `content`) to the configured webhook_url, else
// `webhookURL`, else DefaultWebhookURL.
Error SendDiscordWebhookEmbed(std::string_view webhookURL, std::string_view content, DiscordEmbed embed);

}  // namespace bam
