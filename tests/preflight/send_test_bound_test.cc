// bind-agent-monitor-check --send-test against a webhook that answers every
// post with 429 asking for 59 s (45 s under a wrapper): the test message as a
// whole is bounded to a minute, after which the command prints the last error
// as a FAIL line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/discord_webhook.h"
#include "support/e2e_service.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"
#include "support/test_env.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EndToEndCheckCommandSendTest, AStormOf429sEndsWithinAMinuteWithTheLastError) {
  testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  testing::ScratchLogin login(db);
  ASSERT_TRUE(login.ok());
  testing::TestCertificates certs;
  testing::TlsReceiver receiver(certs);
  // Each 429 asks for nearly the whole minute; under a wrapper (valgrind) the
  // first post alone takes seconds, so there the wait asked for is shorter,
  // to still fit within the minute once.
  const bool slow = testing::ServiceIsWrapped();
  const std::chrono::seconds retry_after = slow ? 45s : 59s;
  testing::DiscordWebhook discord(5, 2s);
  discord.RefuseAll(retry_after);
  receiver.SetHandler(discord.Handler());
  testing::ServiceSetup setup(
      testing::ServiceConfig(login.Settings(), receiver.Url("/api/webhooks/6060/storm-token"), ""), certs.ca_file());
  setup.binary = testing::RequiredEnv("BAM_CHECK_BINARY");
  setup.args = {"--send-test"};

  const auto start = std::chrono::steady_clock::now();
  testing::ServiceProcess check(setup);
  ASSERT_TRUE(check.process().Wait(slow ? 300s : 90s)) << check.process().Stdout();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "--send-test under a 429 storm took " << took.count() << " ms\n";
  EXPECT_TRUE(check.process().exited());
  EXPECT_EQ(check.process().exit_code(), 1);

  // One wait was taken; a second would have ended past the minute.
  EXPECT_GE(took, retry_after);
  EXPECT_LE(took, 60s + (slow ? 60s : 10s));
  EXPECT_EQ(receiver.RequestCount(), 2u);
  const std::vector<std::string> lines = Lines(check.process().Stdout());
  ASSERT_GE(lines.size(), 2u) << check.process().Stdout();
  const std::string seconds = std::to_string(retry_after.count());
  const std::string refusal =
      R"({"message": "You are being rate limited.", "retry_after": )" + seconds + R"(.000, "global": false})";
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
              ElementsAre("warn webhook: [DISCORD] Rate limited (status 429), retrying in " + seconds + "s",
                          "FAIL webhook: test message to https://127.0.0.1: discord API error: status 429: " + refusal));
  EXPECT_THAT(check.process().Stdout(), Not(HasSubstr("storm-token")));
  EXPECT_THAT(check.process().Stdout(), Not(HasSubstr(login.account().Password)));
}

}  // namespace
}  // namespace bam
