// The process-wide alert entry: one record's alert, through the process's
// webhook client (InitDiscord's), exactly as a check run posts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "check/check.h"
#include "check/run_posts.h"
#include "discord/alert.h"
#include "discord/discord.h"
#include "discord/json_writer.h"
#include "support/e2e_service.h"
#include "support/manual_clock.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

// Posts the same record twice, once accepted and once refused, then rebuilds the first body from
// the same record and compares the two byte for byte.
TEST(AlertEntryTest, PostsTheRecordsAlertThroughTheProcessClient) {
  testing::TestCertificates certs;
  testing::TlsReceiver receiver(certs);
  // Copied into a string below, because setenv may invalidate the pointer getenv returned.
  const char* old_roots = std::getenv("SSL_CERT_FILE");
  const std::string restore = old_roots != nullptr ? old_roots : "";
  setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
  // Static, so it stays valid after the test returns, whether or not the process-wide client
  // refers to it.
  static DiscordSettings settings;
  settings.WebhookURL = receiver.Url("/api/webhooks/5/entry-token");
  ASSERT_TRUE(InitDiscord(settings).ok());

  BindAgent agent;
  agent.ID = 17;
  agent.Status = 8;
  agent.DailyResetAt = testing::UtcAt(2025, 1, 31, 10, 0, 0);
  agent.ServiceName = "Payments";
  const Error err = sendDiscordAlert(agent, "Second Check", 8);
  receiver.SetReply(testing::Reply::Status(404, "gone"));
  const Error refused = sendDiscordAlert(agent, "Second Check", 8);

  // The client and the environment are put back before the results are asserted: a failing ASSERT
  // leaves the function at once and would pass the test's settings on to later tests.
  settings = DiscordSettings();
  ASSERT_TRUE(InitDiscord(settings).ok());
  if (old_roots != nullptr) {
    setenv("SSL_CERT_FILE", restore.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }

  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(refused.message(), "discord API error: status 404: gone");
  ASSERT_EQ(receiver.RequestCount(), 2u);
  const testing::ReceivedRequest request = receiver.Requests()[0];
  EXPECT_EQ(request.target, "/api/webhooks/5/entry-token");
  // The body a run would send for this record, at the second it was composed.
  const size_t at = request.body.find("\"timestamp\":\"") + 13;
  // The 13 added above is the length of the key with its colon and opening quote; the 20
  // characters taken here are one stamp such as 2025-01-31T10:04:00Z.
  const std::optional<WallTime> stamp = testing::ParseUtc(request.body.substr(at, 20), "%Y-%m-%dT%H:%M:%SZ");
  ASSERT_TRUE(stamp);
  DiscordMessage alone;
  alone.Username = DefaultUsername;
  alone.Embeds.push_back(ComposeAlert(AlertRecordOf(agent), "Second Check", 8, *stamp, ProcessZone()).embed);
  EXPECT_EQ(request.body, MarshalDiscordMessage(alone));
}

}  // namespace
}  // namespace bam
