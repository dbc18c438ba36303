// The stand-alone receiver program, run as a process the way end-to-end tests
// and the demo run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "discord/discord.h"
#include "discord/webhook_client.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace bam {
namespace {

using testing::LogCapture;
using testing::ScratchDir;
using testing::Subprocess;
using testing::SubprocessOptions;

std::string ToolPath() {
  return testing::RequiredEnv("BAM_BUILD_DIR") + "/tools/webhook_receiver";
}

// Follows one run of the program from start to exit: its port is learned from its output, a real
// client posts three times, and the request log is read once the program has ended.
TEST(WebhookReceiverToolTest, AnswersInTurnLogsEachRequestAndStopsOnSigterm) {
  // Checked first so that a missing build target is named as such instead of showing up as a start
  // that times out.
  ASSERT_EQ(::access(ToolPath().c_str(), X_OK), 0) << ToolPath() << " is missing: build the webhook_receiver target";
  ScratchDir dir;
  const std::string log_file = dir.path() + "/requests.jsonl";
  SubprocessOptions options;
  options.binary = ToolPath();
  const std::string port_file = dir.path() + "/port";
  options.args = {"--cert-dir", dir.path() + "/certs", "--statuses", "204,500", "--body", "oops",
                  "--log", log_file, "--show", "--port-file", port_file};
  Subprocess tool(options);
  // The line appears once the port is open, so posts made after this wait cannot come too early.
  ASSERT_TRUE(tool.WaitForOutput("listening on", std::chrono::seconds(10))) << tool.Stderr();
  std::smatch m;
  // Kept in a variable because the matches in m point into this string and are used further down.
  const std::string err = tool.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("https://127\\.0\\.0\\.1:([0-9]+)/"))) << err;
  const std::string base = "https://127.0.0.1:" + m[1].str();
  // The port is in the file, and standard output is left to --show.
  std::ifstream port_in(port_file);
  std::string port;
  std::getline(port_in, port);
  EXPECT_EQ(port, m[1].str());
  EXPECT_EQ(tool.Stdout(), "");

  DiscordSettings settings;
  settings.WebhookURL = base + "/api/webhooks/1/token";
  const std::string fallback;
  HttpEnvironment env;
  env.CaFile = dir.path() + "/certs/ca.pem";
  LogCapture log;
  const WebhookClient client(settings, fallback, DefaultUsername, env, SystemClock(), log.logger());
  DiscordEmbed embed;
  embed.Title = "T <1>";
  embed.Color = 15158332;
  // One attempt each: the client would try a 500 again.
  RetryBudget spent(std::chrono::seconds(0));
  SendOptions once;
  once.budget = &spent;
  EXPECT_TRUE(client.Post("", {embed}, MessageOptions{}, once).ok());
  EXPECT_EQ(client.Post("", {embed}, MessageOptions{}, once).message(), "discord API error: status 500: oops");
  EXPECT_EQ(client.Post("", {embed}, MessageOptions{}, once).message(), "discord API error: status 500: oops");  // the last repeats

  tool.Signal(SIGTERM);
  // The log is read only after the program has ended, when all its lines are written.
  ASSERT_TRUE(tool.Wait(std::chrono::seconds(10)));
  EXPECT_TRUE(tool.exited());
  EXPECT_EQ(tool.exit_code(), 0);

  std::ifstream in(log_file);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  const std::string body = R"({"username":"Zelvora Agents Monitor","embeds":[{"title":"T \u003c1\u003e","color":15158332}]})";
  for (size_t i = 0; i < lines.size(); ++i) {
    // The program numbers requests from 1, the vector from 0.
    EXPECT_EQ(lines[i]["seq"], i + 1);
    EXPECT_EQ(lines[i]["method"], "POST");
    EXPECT_EQ(lines[i]["target"], "/api/webhooks/1/token");
    EXPECT_EQ(lines[i]["body"], body);
    // All three posts came over one connection with one handshake; the replies of status 500 did
    // not end it.
    EXPECT_EQ(lines[i]["connection"], 1);
    EXPECT_EQ(lines[i]["handshakes"], 1);
  }
  EXPECT_EQ(lines[0]["reply_status"], 204);
  EXPECT_EQ(lines[1]["reply_status"], 500);
}

TEST(WebhookReceiverToolTest, RejectsUnknownOptions) {
  ASSERT_EQ(::access(ToolPath().c_str(), X_OK), 0) << ToolPath() << " is missing: build the webhook_receiver target";
  SubprocessOptions options;
  options.binary = ToolPath();
  // The option is misspelt on purpose. The program has to stop at it and name it, not ignore it
  // and run with other statuses than the caller asked for.
  options.args = {"--cert-dir", "/nonexistent", "--stauts", "204"};
  Subprocess tool(options);
  ASSERT_TRUE(tool.Wait(std::chrono::seconds(10)));
  // A status of 2 with the option's name in the text tells a wrong command line from a run that
  // ended normally with 0.
  EXPECT_EQ(tool.exit_code(), 2);
  EXPECT_THAT(tool.Stderr(), ::testing::HasSubstr("unknown option --stauts"));
}

}  // namespace
}  // namespace bam
