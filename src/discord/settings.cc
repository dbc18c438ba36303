/*
 * Reads the settings that are kept as text. The Refused functions explain why a text is unusable,
 * while ResolvedModeOf and MentionsOf turn it into a value and fall back to off or to none without
 * reporting anything. MentionsOf and RefusedMention share one parser, so they agree on the syntax;
 * the limit on the number of mentions is checked in RefusedMention alone.
 */
#include "discord/settings.h"

#include <algorithm>
#include <vector>

namespace bam {
namespace {

// Discord's largest snowflake has 20 digits.
constexpr size_t kMaxSnowflakeDigits = 20;
// Discord takes at most this many roles, and as many users, in allowed_mentions.
constexpr size_t kMaxMentioned = 100;

bool IsSnowflake(std::string_view text) {
  return !text.empty() && text.size() <= kMaxSnowflakeDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The mentions of `text`, or none when it is not made of them alone.
std::optional<AllowedMentions> ParseMentions(std::string_view text) {
  AllowedMentions mentions;
  size_t at = 0;
  while (at < text.size()) {
    // Only the space separates tokens. A tab, or two mentions written together as in "<@1><@2>",
    // ends up inside an id and fails the digit test.
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view token = text.substr(at, end - at);
    at = end;
    if (!token.starts_with("<@") || !token.ends_with(">")) return std::nullopt;
    const bool role = token.starts_with("<@&");
    // The prefix takes 3 or 2 characters and the closing bracket one: "<@&123>" has 7, so 3 are
    // left from position 3. The shortest tokens, "<@>" and "<@&>", give an empty id, which is
    // refused.
    const std::string_view id = token.substr(role ? 3 : 2, token.size() - (role ? 4 : 3));
    if (!IsSnowflake(id)) return std::nullopt;
    std::vector<std::string>& into = role ? mentions.Roles : mentions.Users;
    // Repeated ids are dropped, so the limit counts distinct roles and users.
    if (std::find(into.begin(), into.end(), id) == into.end()) into.emplace_back(id);
  }
  // A text of blanks alone gives none, so RefusedMention rejects it although it accepts an empty
  // text.
  if (mentions.Roles.empty() && mentions.Users.empty()) return std::nullopt;
  return mentions;
}

}  // namespace

// The comparison is exact, letter case included: "Edit" gives kOff.
ResolvedMode ResolvedModeOf(const DiscordSettings& settings) {
  if (settings.Resolved == "edit") return ResolvedMode::kEdit;
  if (settings.Resolved == "post") return ResolvedMode::kPost;
  return ResolvedMode::kOff;
}

std::optional<AllowedMentions> MentionsOf(const DiscordSettings& settings) {
  if (settings.Mention.empty()) return std::nullopt;
  return ParseMentions(settings.Mention);
}

std::optional<std::string> RefusedResolvedMode(std::string_view text) {
  if (text == "off" || text == "edit" || text == "post") return std::nullopt;
  return "is not one of off, edit, post";
}

std::optional<std::string> RefusedMention(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::optional<AllowedMentions> mentions = ParseMentions(text);
  if (!mentions) return "is not a list of mentions: write <@&ROLE_ID> for a role, <@USER_ID> for a user, separated by blanks";
  if (mentions->Roles.size() > kMaxMentioned || mentions->Users.size() > kMaxMentioned) {
    return "names more than 100 roles or users, which Discord refuses";
  }
  return std::nullopt;
}

std::optional<std::string> RefusedThreadId(std::string_view text) {
  if (text.empty() || IsSnowflake(text)) return std::nullopt;
  return "is not a thread id (its digits, as Discord shows them)";
}

}  // namespace bam
