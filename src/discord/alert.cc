#include "discord/alert.h"

#include <fmt/format.h>

#include "base/text_escape.h"
#include "base/time_format.h"
#include "discord/discord.h"

namespace bam {
namespace {

constexpr int64_t kAlertColor = 15158332;  // 0xE74C3C, red

// The reset instant was read in `zone`, so printing it there gives back the
// stored digits.
std::string ResetDateTime(const DateTimeValue& at, const Zone& zone) {
  return at ? FormatDateTime(*at, zone) : std::string();
}
std::string ResetHourMinute(const DateTimeValue& at, const Zone& zone) {
  return at ? FormatHourMinute(*at, zone) : std::string();
}

}  // namespace

Error SendAlert(const AlertContext& ctx, const BindAgent& agent, std::string_view checkType, int minutesAfterReset) {
  const std::string statusText = fmt::format("Status {}", agent.Status);
  // One reading for both the check time and the timestamp, so they show the same second.
  const WallTime now = ctx.clock.Now();

  DiscordEmbed embed;
  embed.Title = fmt::format("SYSTEM ALERT: Reset Failure Detected ({})", checkType);
  embed.Description = fmt::format(
      "**Service:** {}\n"
      "**Account:** {}\n"
      "**Agent:** {}\n"
      "**Status:** {} (Expected: 0)\n"
      "**Daily Reset Time:** {}\n"
      "**Check Time:** {} ({})\n"
      "**Minutes After Reset:** {} minutes\n"
      "**Issue:** Status did not reset to 0 as expected after daily reset",
      agent.ServiceName, agent.AccidSnid, agent.AgentName, statusText, ResetDateTime(agent.DailyResetAt, ctx.zone),
      FormatDateTimeUtc(now), checkType, minutesAfterReset);
  embed.Color = kAlertColor;
  embed.Timestamp = FormatRfc3339Utc(now);

  ctx.logger.Logf("[DISCORD] Sending alert for bind_agent_id={} ({}, status={}, reset_time={})", agent.ID,
                  EscapeControls(agent.ServiceName), agent.Status, ResetHourMinute(agent.DailyResetAt, ctx.zone));
  Error err = ctx.send("", "", std::move(embed));
  if (err) {
    ctx.logger.Logf("[ERROR] Discord webhook failed: {}", err.message());
    return err;
  }
  ctx.logger.Logf("[DISCORD] \u2713 Alert sent successfully for bind_agent_id={}", agent.ID);
  return Error();
}

Error sendDiscordAlert(BindAgent agent, std::string_view checkType, int minutesAfterReset) {
  const AlertContext ctx{SystemClock(), ProcessZone(), ServiceLogger(), SendDiscordWebhookEmbed};
  return SendAlert(ctx, agent, checkType, minutesAfterReset);
}

}  // namespace bam
