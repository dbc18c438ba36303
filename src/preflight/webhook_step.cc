#include <chrono>

#include <fmt/format.h>

#include "base/host_name.h"
#include "base/memory_log.h"
#include "base/time_format.h"
#include "discord/discord.h"
#include "discord/https_post.h"
#include "discord/webhook_client.h"
#include "preflight/steps.h"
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
  MemoryLog log(clock, ProcessZone());
  const WebhookClient client = ProcessWebhookClient(log.logger(), clock);
  SendOptions options;
  options.give_up_at = clock.MonotonicNow() + kTestMessageBound;
  const Error err = client.Send("", "", TestEmbed(HostName(), schedule, now), options);

  // The client's records: each wait it took (a 429, a transient fault, a
  // long wait for the bucket), then on success its own line.
  std::vector<std::string> records = log.Messages();
  std::string accepted;
  if (!err && !records.empty()) {
    accepted = records.back();
    records.pop_back();
  }
  for (const std::string& record : records) report.Warn(kStep, record);

  const std::string url = ChooseWebhookURL(config.Discord, "", DefaultWebhookURL);
  if (url.empty()) {
    report.Fail(kStep, err.message());
  } else if (err) {
    report.Fail(kStep, fmt::format("test message to {}: {}", Shown(url), err.message()));
  } else {
    report.Ok(kStep, fmt::format("test message posted to {}: {}", Shown(url), accepted));
  }
}

}  // namespace bam
