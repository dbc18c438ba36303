#include "preflight/webhook_step.h"

#include <chrono>

#include <fmt/format.h>

#include "base/host_name.h"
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

}  // namespace

void CheckWebhook(const std::string& schedule, Clock& clock, Report& report) {
  const WallTime now = clock.Now();
  MemoryLog log(clock, ProcessZone());  // the client's records, shown from its report instead
  const WebhookClient client(config.Discord, DefaultWebhookURL, DefaultUsername, ProcessHttpEnvironment(), clock,
                             log.logger());
  DeliveryReport delivery;
  SendOptions options;
  options.give_up_at = clock.MonotonicNow() + kTestMessageBound;
  options.report = &delivery;
  const Error err = client.Post("", {TestEmbed(HostName(), schedule, now)}, MessageOptions{}, options);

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
  }
}

}  // namespace bam
