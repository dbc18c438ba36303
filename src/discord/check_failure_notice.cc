#include "discord/check_failure_notice.h"

#include <fmt/format.h>

#include "base/text_escape.h"
#include "base/time_format.h"

namespace bam {
namespace {

// `text` cut to at most `limit` characters (code points), the last one an
// ellipsis when anything was cut.
std::string CutToCharacters(std::string_view text, size_t limit) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!starts_character) continue;
    if (++characters == limit) {
      // Room for this last character only if nothing follows it.
      size_t end = i + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      if (end == text.size()) return std::string(text);
      return std::string(text.substr(0, i)) + "\u2026";
    }
  }
  return std::string(text);
}

}  // namespace

DiscordEmbed CheckFailureEmbed(const CheckFailure& failure, std::string_view host, WallTime now) {
  DiscordEmbed embed;
  embed.Title = fmt::format("CHECK FAILED: could not read the bind-agent database ({})", failure.checkType);
  embed.Description = fmt::format(
      "**Window:** {} - {} UTC\n"
      "**Error:** {}\n"
      "**Check Time:** {} UTC ({})\n"
      "**Host:** {}\n"
      "**Issue:** The check could not read the database, so stuck records of this window were not looked for",
      FormatDateTimeUtc(failure.window_start), FormatTimeUtc(failure.window_end),
      CutToCharacters(EscapeControls(failure.error), kNoticeErrorCharacters), FormatDateTimeUtc(now),
      failure.checkType, host);
  embed.Color = kCheckFailureColor;
  embed.Timestamp = FormatRfc3339Utc(now);
  return embed;
}

Error SendCheckFailureNotice(const NoticeContext& ctx, const CheckFailure& failure) {
  DiscordEmbed embed = CheckFailureEmbed(failure, ctx.host, ctx.clock.Now());
  ctx.logger.Logf("[DISCORD] Sending check-failure notice ({})", failure.checkType);
  Error err = ctx.send("", "", std::move(embed));
  if (err) ctx.logger.Logf("[ERROR] Discord webhook failed: {}", err.message());
  return err;
}

}  // namespace bam
