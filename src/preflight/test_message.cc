/*
 * Fills one Discord embed from its arguments alone, without reading a clock.
 */
#include "preflight/test_message.h"

#include <fmt/format.h>

#include "base/time_format.h"
#include "base/version.h"

namespace bam {

DiscordEmbed TestEmbed(std::string_view host, std::string_view schedule, WallTime now) {
  DiscordEmbed embed;
  embed.Title = kTestMessageTitle;
  embed.Description = fmt::format(
      "**Host:** {}\n"
      "**Schedule:** {}\n"
      "**Time:** {} UTC\n"
      "A test from bind-agent-monitor-check {}, not an alert.",
      host, schedule, FormatDateTimeUtc(now), kProjectVersion);
  embed.Color = kTestMessageColor;
  // The same `now` as in the text above, so the two times shown cannot differ.
  embed.Timestamp = FormatRfc3339Utc(now);
  return embed;
}

}  // namespace bam
