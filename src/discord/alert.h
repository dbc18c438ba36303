// The reset-failure alert: composes the red embed for one stuck bind-agent
// record, posts it through the webhook client and logs the outcome. Keeps no
// shared state (it reads the clock once per alert and the record it is given),
// so concurrent check runs may call it at once.
#pragma once

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/zone.h"
#include "check/bind_agent.h"
#include "discord/message.h"

namespace bam {

// Posts one embed; SendDiscordWebhookEmbed in production.
using WebhookSender = std::function<Error(std::string_view webhookURL, std::string_view content, DiscordEmbed embed)>;

// The alert's collaborators.
struct AlertContext {
  Clock& clock;
  // The zone the reset date-time was read in (the database pool's).
  const Zone& zone;
  Logger& logger;
  WebhookSender send;
};

// Builds and posts the alert for `agent` and logs the sending line and the
// outcome. Returns the sender's own error, unwrapped, or none when posted.
// An absent DailyResetAt is printed as empty text.
Error SendAlert(const AlertContext& ctx, const BindAgent& agent, std::string_view checkType, int minutesAfterReset);

// SendAlert with the system clock, the process's local zone, the service
// logger and SendDiscordWebhookEmbed.
Error sendDiscordAlert(BindAgent agent, std::string_view checkType, int minutesAfterReset);

}  // namespace bam
