// The reset-failure alert: composes the red embed for one stuck bind-agent
// record, posts it and logs the outcome. Texts from the database are cut,
// where they must be, so that the embed stays within Discord's size limits;
// an alert of ordinary size is sent exactly as composed. Several records'
// alerts may share one message (where Discord's rate limit would hold them
// back), each record's embed exactly the one it would have had alone. Keeps
// no shared state (it reads the clock once per alert and the records it is
// given), so concurrent check runs may call it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/zone.h"
#include "discord/message.h"
#include "discord/webhook_client.h"

namespace bam {

// What an alert shows of one stuck record; the check fills it from its row.
struct AlertRecord {
  int64_t ID = 0;  // logged as bind_agent_id
  int64_t Status = 0;
  // The stored wall-clock digits, as an instant of the zone they were read
  // in; absent prints as empty text.
  std::optional<WallTime> DailyResetAt;
  std::string ServiceName;
  std::string AccidSnid;
  std::string AgentName;  // empty without a matching agent
};

// The alert's collaborators.
struct AlertContext {
  Clock& clock;
  // The zone the reset date-time was read in (the database pool's).
  const Zone& zone;
  Logger& logger;
  MessagePoster& poster;
  // How its messages are posted: the first of a failing check carries the
  // mention as its text; keep_id where the alerts are edited later.
  MessageOptions message = {};
  // Room, in UTF-16 units, that each embed keeps within Discord's limits
  // for the line its edit adds once the record is fixed (kResolvedLineUnits).
  size_t reserve_units = 0;
};

// One message as posted: its id (empty when the post did not wait for one)
// and its embeds.
struct SentMessage {
  std::string id;
  std::vector<DiscordEmbed> embeds;
};

// Told the outcome of one record's alert, by the record's place among those
// sent: none when Discord accepted it.
using AlertOutcome = std::function<void(size_t index, const Error& err)>;

// One alert's embed, and whether a text of the record had to be cut for it.
struct ComposedAlert {
  DiscordEmbed embed;
  bool shortened = false;
};

// The embed for `record` whose check time and timestamp are `now`. The
// service name, account and agent name are cut (each ending in "…", the
// longest keeping the most) only when the embed, with `reserve_units` to
// spare, would otherwise exceed Discord's limits; otherwise every text is
// the record's, byte for byte.
ComposedAlert ComposeAlert(const AlertRecord& record, std::string_view checkType, int minutesAfterReset, WallTime now,
                           const Zone& zone, size_t reserve_units = 0);

// How many of the first of `records` one message can carry: up to 10, as
// long as their embeds' texts, each with `reserve_units` to spare, together
// stay within Discord's 6,000 (UTF-16 code units); at least 1.
size_t AlertsThatFit(std::span<const AlertRecord> records, std::string_view checkType, int minutesAfterReset,
                     WallTime now, const Zone& zone, size_t reserve_units = 0);

// Posts the alerts of `records` (1 to 10, as AlertsThatFit allows) as one
// message, each composed at a clock reading of its own: for each record as
// its embed is composed "[WARN] Alert for bind_agent_id=%d shortened to
// Discord's size limits" where it was cut and "[DISCORD] Sending alert for
// bind_agent_id=%d (...)"; then the message; then for each record in turn
// its success record, or "[ERROR] Discord webhook failed: %v" with the
// message's error (unwrapped), and `done`. The message as posted goes into
// `sent`, when given and the post was accepted.
void PostAlerts(const AlertContext& ctx, std::span<const AlertRecord> records, std::string_view checkType,
                int minutesAfterReset, const AlertOutcome& done, SentMessage* sent = nullptr);

}  // namespace bam
