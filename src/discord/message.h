// The records of one webhook message, as the JSON body carries them.
#pragma once

#include <cstdint>
#include <optional>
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

// Who the message's mentions may ping: no mention parsed from its text, only
// the roles and users named here. Keys in the order of their JSON keys.
struct AllowedMentions {
  std::vector<std::string> Roles;  // "roles", snowflakes
  std::vector<std::string> Users;  // "users", snowflakes
};

// Message flags.
inline constexpr int64_t kSuppressNotifications = 4096;  // posted silently

// The body of one webhook request; fields in the order of their JSON keys.
struct DiscordMessage {
  std::string Content;               // "content"
  std::string Username;              // "username"
  std::string AvatarURL;             // "avatar_url"
  std::vector<DiscordEmbed> Embeds;  // "embeds"
  // "allowed_mentions": {"parse": [], "roles": [...], "users": [...]}; none: the key is left out.
  std::optional<AllowedMentions> Mentions = std::nullopt;
  int64_t Flags = 0;  // "flags"
};

}  // namespace bam
