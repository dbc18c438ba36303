#include "discord/alert.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text_escape.h"
#include "base/time_format.h"
#include "discord/discord_limits.h"

namespace bam {
namespace {

constexpr int64_t kAlertColor = 15158332;  // 0xE74C3C, red

// The reset instant was read in `zone`, so printing it there gives back the
// stored digits.
std::string ResetDateTime(const std::optional<WallTime>& at, const Zone& zone) {
  return at ? FormatDateTime(*at, zone) : std::string();
}
std::string ResetHourMinute(const std::optional<WallTime>& at, const Zone& zone) {
  return at ? FormatHourMinute(*at, zone) : std::string();
}

// The texts of a record that the description shows as stored.
using RecordTexts = std::array<std::string, 3>;  // service, account, agent

// Cuts `texts` so that together they take at most `budget` UTF-16 units:
// each may use an even share of what the shorter ones leave, so a short
// text stays whole and the longest are cut the most.
RecordTexts ShareUnits(const RecordTexts& texts, size_t budget) {
  std::array<size_t, 3> units{};
  std::array<size_t, 3> order{0, 1, 2};
  for (size_t i = 0; i < texts.size(); ++i) units[i] = Utf16Length(texts[i]);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return units[a] < units[b]; });
  RecordTexts cut;
  size_t left = budget;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    const size_t share = std::max<size_t>(left / (order.size() - k), 1);
    const size_t allotted = std::min(units[i], share);
    cut[i] = CutToUnits(texts[i], allotted);
    left -= std::min(left, Utf16Length(cut[i]));
  }
  return cut;
}

}  // namespace

ComposedAlert ComposeAlert(const AlertRecord& record, std::string_view checkType, int minutesAfterReset, WallTime now,
                           const Zone& zone, size_t reserve_units) {
  const std::string statusText = fmt::format("Status {}", record.Status);
  const std::string reset = ResetDateTime(record.DailyResetAt, zone);
  const std::string check_time = FormatDateTimeUtc(now);
  const auto description = [&](const RecordTexts& t) {
    return fmt::format(
        "**Service:** {}\n"
        "**Account:** {}\n"
        "**Agent:** {}\n"
        "**Status:** {} (Expected: 0)\n"
        "**Daily Reset Time:** {}\n"
        "**Check Time:** {} ({})\n"
        "**Minutes After Reset:** {} minutes\n"
        "**Issue:** Status did not reset to 0 as expected after daily reset",
        t[0], t[1], t[2], statusText, reset, check_time, checkType, minutesAfterReset);
  };

  ComposedAlert alert;
  DiscordEmbed& embed = alert.embed;
  embed.Title = fmt::format("SYSTEM ALERT: Reset Failure Detected ({})", checkType);
  const RecordTexts stored = {record.ServiceName, record.AccidSnid, record.AgentName};
  embed.Description = description(stored);
  const size_t limit = std::min(kMaxDescriptionUnits, kMaxEmbedTextUnits - Utf16Length(embed.Title)) - reserve_units;
  if (Utf16Length(embed.Description) > limit) {
    const size_t fixed = Utf16Length(description({}));
    embed.Description = description(ShareUnits(stored, limit - std::min(limit, fixed)));
    alert.shortened = true;
  }
  embed.Color = kAlertColor;
  embed.Timestamp = FormatRfc3339Utc(now);
  return alert;
}

namespace {

// The records written before the alert is posted.
void LogComposedAlert(Logger& logger, const AlertRecord& record, const ComposedAlert& alert, const Zone& zone) {
  if (alert.shortened) logger.Logf("[WARN] Alert for bind_agent_id={} shortened to Discord's size limits", record.ID);
  logger.Logf("[DISCORD] Sending alert for bind_agent_id={} ({}, status={}, reset_time={})", record.ID,
              EscapeControls(record.ServiceName), record.Status, ResetHourMinute(record.DailyResetAt, zone));
}

// The record after an alert's post: its success line, or its failure.
void LogAlertOutcome(Logger& logger, const AlertRecord& record, const Error& err) {
  if (err) {
    logger.Logf("[ERROR] Discord webhook failed: {}", err.message());
  } else {
    logger.Logf("[DISCORD] \u2713 Alert sent successfully for bind_agent_id={}", record.ID);
  }
}

}  // namespace

size_t AlertsThatFit(std::span<const AlertRecord> records, std::string_view checkType, int minutesAfterReset,
                     WallTime now, const Zone& zone, size_t reserve_units) {
  size_t count = 0;
  size_t units = 0;
  for (const AlertRecord& record : records.first(std::min(records.size(), kMaxEmbedsPerMessage))) {
    units += EmbedTextLength(ComposeAlert(record, checkType, minutesAfterReset, now, zone, reserve_units).embed) +
             reserve_units;
    if (count > 0 && units > kMaxEmbedTextUnits) break;
    ++count;
  }
  return std::max<size_t>(count, 1);
}

void PostAlerts(const AlertContext& ctx, std::span<const AlertRecord> records, std::string_view checkType,
                int minutesAfterReset, const AlertOutcome& done, SentMessage* sent) {
  std::vector<DiscordEmbed> embeds;
  for (const AlertRecord& record : records) {
    // One reading for both the check time and the timestamp, so they show the same second.
    ComposedAlert alert =
        ComposeAlert(record, checkType, minutesAfterReset, ctx.clock.Now(), ctx.zone, ctx.reserve_units);
    LogComposedAlert(ctx.logger, record, alert, ctx.zone);
    embeds.push_back(std::move(alert.embed));
  }
  std::string message_id;
  const std::vector<DiscordEmbed> posted = sent != nullptr ? embeds : std::vector<DiscordEmbed>();
  const Error err = ctx.poster.Post(std::move(embeds), ctx.message, &message_id);
  if (sent != nullptr && !err) *sent = SentMessage{std::move(message_id), posted};
  for (size_t i = 0; i < records.size(); ++i) {
    LogAlertOutcome(ctx.logger, records[i], err);
    done(i, err);
  }
}

}  // namespace bam
