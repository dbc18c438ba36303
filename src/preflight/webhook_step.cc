#include "preflight/webhook_step.h"

#include <chrono>

#include <fmt/format.h>

#include "base/memory_log.h"
#include "base/time_format.h"
#include "discord/discord.h"
#include "discord/webhook_client.h"
#include "http/https_post.h"
#include "preflight/test_message.h"
#include "service/config.h"

namespace bam {
namespace {

constexpr std::string_view kStep = "webhook";
// The test message as a whole, waits for Discord's rate limit included:
// a check command should answer within a minute.
constexpr std::chrono::seconds kTestMessageBound{60};

// The webhook as scheme and host only; the rest of the URL is its secret.
std::string Shown(const std::string& url) {
  UrlOrigin origin;
  if (ParseRequestURL(url, &origin) || origin.Host.empty()) return "the webhook";
  return origin.Scheme + "://" + origin.Host;
}

// The test message edited once, as a resolved alert's message would be.
// An edit that fails is a warning: alerts would still go out.
void CheckEdit(const WebhookClient& client, const std::string& message_id, DiscordEmbed embed,
               const SendOptions& options, Report& report) {
  if (message_id.empty()) {
    report.Warn(kStep, "the reply named no stored message, so alerts could not be edited (discord.resolved: edit)");
    return;
  }
  DeliveryReport delivery;
  SendOptions edit_options = options;
  edit_options.report = &delivery;
  embed.Title = kTestEditTitle;
  const Error err = client.Edit(message_id, {embed}, edit_options);
  for (const std::string& wait : delivery.waits) report.Warn(kStep, wait);
  if (err) {
    report.Warn(kStep, fmt::format("test message not edited, so resolved alerts could not be edited: {}", err.message()));
  } else {
    report.Ok(kStep, fmt::format("test message edited: {}", SentRecord(delivery.status)));
  }
}

}  // namespace

void CheckWebhook(const std::string& schedule, const std::string& host, Clock& clock, Report& report) {
  const WallTime now = clock.Now();
  MemoryLog log(clock, ProcessZone());  // the client's records, shown from its report instead
  const WebhookClient client(config.Discord, DefaultWebhookURL, DefaultUsername, ProcessHttpEnvironment(), clock,
                             log.logger());
  DeliveryReport delivery;
  SendOptions options;
  options.give_up_at = clock.MonotonicNow() + kTestMessageBound;
  options.report = &delivery;
  // Where alerts are to be edited, the test learns now whether edits work.
  const bool edits = ResolvedModeOf(config.Discord) == ResolvedMode::kEdit;
  const DiscordEmbed embed = TestEmbed(host, schedule, now);
  std::string message_id;
  const Error err = client.Post("", {embed}, MessageOptions{.content = config.Discord.Mention, .keep_id = edits},
                                options, &message_id);

  // Each wait the client took (a 429, a transient fault, a long wait for
  // the bucket), then the outcome.
  for (const std::string& wait : delivery.waits) report.Warn(kStep, wait);

  const std::string url = ChooseWebhookURL(config.Discord, "", DefaultWebhookURL);
  if (url.empty()) {
    report.Fail(kStep, err.message());
  } else if (err) {
    report.Fail(kStep, fmt::format("test message to {}: {}", Shown(url), err.message()));
  } else {
    report.Ok(kStep, fmt::format("test message posted to {}: {}", Shown(url), SentRecord(delivery.status)));
    if (edits) CheckEdit(client, message_id, embed, options, report);
  }
}

}  // namespace bam
