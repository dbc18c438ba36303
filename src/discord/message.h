// The records of one webhook message, as the JSON body carries them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace bam
