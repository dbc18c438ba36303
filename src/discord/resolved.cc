#include "discord/resolved.h"

#include <fmt/format.h>

#include "base/time_format.h"
#include "discord/discord_limits.h"

namespace bam {
namespace {

std::string ResolvedLine(std::string_view reason, WallTime at) {
  return fmt::format("**Resolved:** {} at {} UTC", reason, FormatDateTimeUtc(at));
}

// A stored text of the record, cut to a quarter of Discord's description
// room when it is longer, so that one post's embed never exceeds the limits.
std::string Bounded(std::string_view text) { return CutToUnits(text, kMaxDescriptionUnits / 4); }

}  // namespace

DiscordEmbed ResolvedAlertEmbed(const DiscordEmbed& alert, std::string_view checkType, std::string_view reason,
                                WallTime at) {
  DiscordEmbed embed = alert;
  embed.Title = fmt::format("RESOLVED: Reset Failure Detected ({})", checkType);
  // Appended piecewise: GCC 12 takes "\n" + std::string&& under -O2 for an
  // overlapping copy (a false -Wrestrict).
  embed.Description += '\n';
  embed.Description += ResolvedLine(reason, at);
  embed.Color = kResolvedColor;
  return embed;
}

DiscordEmbed ResolvedPostEmbed(const AlertRecord& record, std::string_view alerted_by, std::string_view reason,
                               WallTime at) {
  DiscordEmbed embed;
  embed.Title = "RESOLVED: Reset Failure Detected";
  embed.Description = fmt::format(
      "**Service:** {}\n"
      "**Account:** {}\n"
      "**Agent:** {}\n"
      "**Alerted:** {}\n"
      "{}",
      Bounded(record.ServiceName), Bounded(record.AccidSnid), Bounded(record.AgentName), alerted_by,
      ResolvedLine(reason, at));
  embed.Color = kResolvedColor;
  embed.Timestamp = FormatRfc3339Utc(at);
  return embed;
}

}  // namespace bam
