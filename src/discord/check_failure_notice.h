// The check-failure notice: when a check cannot read the bind-agent database,
// one orange embed tells the channel so, naming the window the check could
// not look at, the error, the check time and the host, so that a silent
// channel never stands for a failed check. It goes through the same poster
// as the alerts and logs its sending line and the outcome. Keeps no shared
// state; concurrent runs may send at once.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "discord/message.h"
#include "discord/webhook_client.h"

namespace bam {

inline constexpr int64_t kCheckFailureColor = 15105570;  // 0xE67E22, orange
// The longest error text the notice carries, in characters as Discord
// counts them (UTF-16 code units).
inline constexpr size_t kNoticeErrorCharacters = 1000;

// What the notice tells.
struct CheckFailure {
  std::string_view check_type;  // "First Check" or "Second Check"
  WallTime window_start;       // the window the check could not look at
  WallTime window_end;
  std::string error;  // the query's error text, free of the login and the password
};

// The notice's collaborators.
struct NoticeContext {
  Clock& clock;
  Logger& logger;
  MessagePoster& poster;
  std::string host;  // the host the service runs on
  std::string_view mention = {};  // the notice's text: whom it pings; may be empty
};

// The embed for `failure` sent at `now` from `host`:
//   **Window:** 2025-01-31 10:00:00 - 10:01:00 UTC
//   **Error:** <error, control characters escaped, cut to 1,000 characters>
//   **Check Time:** 2025-01-31 10:04:00 UTC (First Check)
//   **Host:** <host>
//   **Issue:** The check could not read the database, so stuck records of this window were not looked for
DiscordEmbed CheckFailureEmbed(const CheckFailure& failure, std::string_view host, WallTime now);

// Logs "[DISCORD] Sending check-failure notice (<check type>)", posts the
// notice (with the mention as its text) and logs "[ERROR] Discord webhook failed: <error>" when the post
// fails. Returns the sender's error.
Error SendCheckFailureNotice(const NoticeContext& ctx, const CheckFailure& failure);

}  // namespace bam
