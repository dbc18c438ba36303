// The webhook settings, as the configuration file's `discord` section gives
// them, and the forms its texts must have. The URL and the sender name may
// be empty; the webhook client then uses its fallbacks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/keys.h"
#include "discord/message.h"

namespace bam {

struct DiscordSettings {
  std::string WebhookURL;
  std::string Username;
  bool NotifyCheckFailures = true;  // a failed check query tells the channel
  bool PackWhenLimited = true;      // alerts held back by the rate limit share messages
  std::string Resolved = "off";     // what a fixed record's alerts show: off, edit or post
  std::chrono::seconds ResolveWatch{std::chrono::hours(1)};  // how long after the second check they are read again
  std::string Mention;   // "<@&ROLE_ID> <@USER_ID>": who a failing check pings
  std::string ThreadId;  // the thread every post and edit goes to; empty: the channel itself
};

// How the channel learns that an alerted record was fixed.
enum class ResolvedMode {
  kOff,   // it does not: the alert stays as posted
  kEdit,  // the alert's own embeds are edited green
  kPost,  // a silent green message follows
};
ResolvedMode ResolvedModeOf(const DiscordSettings& settings);

// The roles and users `settings.Mention` names, which every message may ping
// and no other; none when it is empty.
std::optional<AllowedMentions> MentionsOf(const DiscordSettings& settings);

// Why each text is refused as the value of its key, or none.
std::optional<std::string> RefusedResolvedMode(std::string_view text);
std::optional<std::string> RefusedMention(std::string_view text);
std::optional<std::string> RefusedThreadId(std::string_view text);

inline const SettingKey<DiscordSettings> kDiscordKeys[] = {
    {"webhook_url", &DiscordSettings::WebhookURL, "the webhook alerts are posted to"},
    {"username", &DiscordSettings::Username, "the sender name shown with each alert"},
    {"notify_check_failures", &DiscordSettings::NotifyCheckFailures,
     "a check whose query fails tells the channel with one orange notice"},
    {"pack_when_limited", &DiscordSettings::PackWhenLimited,
     "once Discord's rate limit would hold alerts back, a check's remaining alerts go up to ten to a message"},
    {"resolved", &DiscordSettings::Resolved, "what the channel shows once an alerted record is fixed", {},
     RefusedResolvedMode},
    {"resolve_watch", &DiscordSettings::ResolveWatch,
     "how long after the second check the records still stuck are read again, every 5 minutes"},
    {"mention", &DiscordSettings::Mention, "who is pinged, once per failing check", {}, RefusedMention},
    {"thread_id", &DiscordSettings::ThreadId, "the thread every post and edit goes to", {}, RefusedThreadId},
};

}  // namespace bam
