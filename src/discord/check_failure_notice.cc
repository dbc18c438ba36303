/*
 * Turns a failed check into one embed and hands it to the poster, logging a line before the post
 * and another if it fails. The embed builder gets the time and the host as arguments and reads no
 * clock itself, so equal input gives an equal embed; the sender takes both from its context.
 */
#include "discord/check_failure_notice.h"

#include <fmt/format.h>

#include "base/text_escape.h"
#include "base/time_format.h"
#include "discord/discord_limits.h"

namespace bam {

DiscordEmbed CheckFailureEmbed(const CheckFailure& failure, std::string_view host, WallTime now) {
  DiscordEmbed embed;
  embed.Title = fmt::format("CHECK FAILED: could not read the bind-agent database ({})", failure.check_type);
  // The error is escaped before it is cut, because escaping can lengthen it: in the other order
  // the text could end up longer than kNoticeErrorCharacters.
  embed.Description = fmt::format(
      "**Window:** {} - {} UTC\n"
      "**Error:** {}\n"
      "**Check Time:** {} UTC ({})\n"
      "**Host:** {}\n"
      "**Issue:** The check could not read the database, so stuck records of this window were not looked for",
      FormatDateTimeUtc(failure.window_start), FormatTimeUtc(failure.window_end),
      CutToUnits(EscapeControls(failure.error), kNoticeErrorCharacters), FormatDateTimeUtc(now),
      failure.check_type, host);
  embed.Color = kCheckFailureColor;
  embed.Timestamp = FormatRfc3339Utc(now);
  return embed;
}

Error SendCheckFailureNotice(const NoticeContext& ctx, const CheckFailure& failure) {
  DiscordEmbed embed = CheckFailureEmbed(failure, ctx.host, ctx.clock.Now());
  ctx.logger.Logf("[DISCORD] Sending check-failure notice ({})", failure.check_type);
  std::vector<DiscordEmbed> embeds;
  embeds.push_back(std::move(embed));
  Error err = ctx.poster.Post(std::move(embeds), MessageOptions{.content = ctx.mention});
  if (err) ctx.logger.Logf("[ERROR] Discord webhook failed: {}", err.message());
  return err;
}

}  // namespace bam
