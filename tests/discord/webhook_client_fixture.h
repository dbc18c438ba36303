// The fixture of the webhook client's tests: a client over settings, a
// fallback URL and an environment that trusts a TLS receiver with a
// certificate made for the test, on a hand-driven clock, with its log
// captured. Shared by the test files of the client, so that all its cases
// form one suite.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "discord/discord.h"
#include "discord/webhook_client.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam::webhook_test {

using testing::UtcAt;

// A webhook path shaped like Discord's: the id and the token are secrets.
constexpr char kHookPath[] = "/api/webhooks/918273645546372819/s3cr3t-T0ken_zq";

inline DiscordEmbed Embed() {
  DiscordEmbed e;
  e.Title = "SYSTEM ALERT: Reset Failure Detected (First Check)";
  e.Description = "**Service:** Payments\n**Agent:** Rina";
  e.Color = 15158332;
  e.Timestamp = "2025-01-31T10:04:07Z";
  return e;
}

constexpr char kEmbedBody[] =
    R"j({"username":"Zelvora Agents Monitor","embeds":[{"title":"SYSTEM ALERT: Reset Failure Detected (First Check)",)j"
    R"j("description":"**Service:** Payments\n**Agent:** Rina","color":15158332,"timestamp":"2025-01-31T10:04:07Z"}]})j";

class WebhookClientTest : public ::testing::Test {
 public:
  WebhookClientTest() { env.CaFile = certs.ca_file(); }

  // Sends through a client over `settings`, `fallback`, `env` and the test's
  // own `buckets`, and checks that an error's text holds no part of any URL
  // the test used.
  Error Send(std::string_view webhookURL = "", Clock* with = nullptr) {
    const WebhookClient client(settings, fallback, DefaultUsername, env, with != nullptr ? *with : clock, log.logger(), buckets);
    Error err = client.Send(webhookURL, "", Embed());
    ExpectNoUrlIn(err.message());
    return err;
  }

  void ExpectNoUrlIn(const std::string& text) {
    std::vector<std::string> secrets = {"127.0.0.1", "localhost", "/api/webhooks", "918273645546372819",
                                        "s3cr3t-T0ken_zq", "moved-", std::to_string(receiver.port())};
    for (const std::string& extra : secrets_) secrets.push_back(extra);
    for (const std::string& s : secrets) {
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(s))) << "error text leaks a part of a URL";
    }
  }
  void AlsoSecret(std::string s) { secrets_.push_back(std::move(s)); }

  testing::TestCertificates certs;
  testing::TlsReceiver receiver{certs};
  testing::ManualClock clock{UtcAt(2025, 1, 31, 10, 4, 7)};
  testing::LogCapture log{clock};
  DiscordSettings settings;
  std::string fallback;
  HttpEnvironment env;
  WebhookBuckets buckets;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace bam::webhook_test
