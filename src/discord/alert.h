// The reset-failure alert: composes the red embed for one stuck bind-agent
// record, posts it through the webhook client and logs the outcome. Texts
// from the database are cut, where they must be, so that the embed stays
// within Discord's size limits; an alert of ordinary size is sent exactly as
// composed. Where Discord's rate limit would hold the alerts back, those of
// several records go out as one message, each record's embed exactly the
// one it would have had alone. Keeps no shared state (it reads the clock
// once per alert and the records it is given), so concurrent check runs may
// call it at once.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/zone.h"
#include "check/bind_agent.h"
#include "discord/message.h"
#include "discord/webhook_client.h"

namespace bam {

// Posts one embed; SendDiscordWebhookEmbed in production.
using WebhookSender = std::function<Error(std::string_view webhookURL, std::string_view content, DiscordEmbed embed)>;

// Posts the embeds of several alerts as one message; the webhook client's
// SendEmbeds in production.
using MessageSender = std::function<Error(std::vector<DiscordEmbed> embeds)>;

// The alert's collaborators.
struct AlertContext {
  Clock& clock;
  // The zone the reset date-time was read in (the database pool's).
  const Zone& zone;
  Logger& logger;
  WebhookSender send;
  MessageSender send_message = {};  // for SendPackedAlerts only
};

// Told the outcome of one record's alert: none when Discord accepted it.
using AlertOutcome = std::function<void(const BindAgent& agent, const Error& err)>;

// One alert's embed, and whether a text of the record had to be cut for it.
struct ComposedAlert {
  DiscordEmbed embed;
  bool shortened = false;
};

// The embed for `agent` whose check time and timestamp are `now`. The
// service name, account and agent name are cut (each ending in "…", the
// longest keeping the most) only when the embed would otherwise exceed
// Discord's limits; otherwise every text is the record's, byte for byte. An
// absent DailyResetAt is printed as empty text.
ComposedAlert ComposeAlert(const BindAgent& agent, std::string_view checkType, int minutesAfterReset, WallTime now,
                           const Zone& zone);

// The records written before the alert is posted: "[WARN] Alert for
// bind_agent_id=%d shortened to Discord's size limits" when it was cut,
// then "[DISCORD] Sending alert for bind_agent_id=%d (...)".
void LogComposedAlert(Logger& logger, const BindAgent& agent, const ComposedAlert& alert, const Zone& zone);

// Composes and posts the alert for `agent` and logs the records before it
// and the outcome. Returns the sender's own error, unwrapped, or none when
// posted.
Error SendAlert(const AlertContext& ctx, const BindAgent& agent, std::string_view checkType, int minutesAfterReset);

// How many of the first records of `agents` one message can carry: up to
// 10, as long as their embeds' texts together stay within Discord's 6,000
// (UTF-16 code units); at least 1.
size_t AlertsThatFit(std::span<const BindAgent> agents, std::string_view checkType, int minutesAfterReset,
                     WallTime now, const Zone& zone);

// Posts the alerts of `agents` (1 to 10, as AlertsThatFit allows) as one
// message through ctx.send_message: the records before each alert as its
// embed is composed, then the message, then for each record in turn its
// success or failure record (the message's error, unwrapped) and `done`.
void SendPackedAlerts(const AlertContext& ctx, std::span<const BindAgent> agents, std::string_view checkType,
                      int minutesAfterReset, const AlertOutcome& done);

// SendAlert with the system clock, the process's local zone, the service
// logger and SendDiscordWebhookEmbed under `options`.
Error sendDiscordAlert(BindAgent agent, std::string_view checkType, int minutesAfterReset,
                       const SendOptions& options = {});

}  // namespace bam
