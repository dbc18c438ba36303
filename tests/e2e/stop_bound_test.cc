// The service binary stopped during a storm of 429s (every post asked to
// wait 59 s): it exits within the stop's bound of 60 s plus a few seconds,
// with exit status 0, each alert it did not send failed with its records,
// and the check's summary and the stop records written. The service runs on
// a fake wall clock (libfaketime, real rate) that starts just before its
// check minute.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "support/discord_webhook.h"
#include "support/e2e_expected.h"
#include "support/e2e_fixtures.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::AgentRow;
using testing::Exactly;
using testing::Expected;
using testing::Like;
using testing::Listing;
using testing::Quote;
using Steady = std::chrono::steady_clock;

constexpr char kRateLimited[] = "[DISCORD] Rate limited (status 429), retrying in 59s";
constexpr char kStopping[] = "stopping: alert not sent";

TEST(EndToEndStopTest, AStopDuringA429StormEndsWithinTheBound) {
  const WallTime day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - 24h;
  const std::string date = testing::UtcText(day, "%Y-%m-%d");
  testing::TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {
                                                    AgentRow{1, 1, 1, "1", 4, Quote(date + " 10:00:10")},
                                                    AgentRow{2, 2, 2, "2", 8, Quote(date + " 10:00:10")},
                                                    AgentRow{3, 3, 3, "NULL", 4, Quote(date + " 10:00:10")},
                                                }));
  testing::TestCertificates certs;
  testing::TlsReceiver receiver(certs);
  testing::DiscordWebhook discord(5, 2s);
  discord.RefuseAll(59s);
  receiver.SetHandler(discord.Handler());
  testing::ServiceSetup setup(
      testing::ServiceConfig(db.Settings(), receiver.Url("/api/webhooks/4040/storm-token"), "") +
          "  pack_when_limited: false\n",
      certs.ca_file());
  const bool slow = testing::ServiceIsWrapped();
  const std::chrono::seconds lead = slow ? 60s : 10s;
  setup.env = testing::FakeClockEnv(testing::UtcText(day + 10h + 4min - lead, "%Y-%m-%d %H:%M:%S"), 1);
  testing::ServiceProcess service(setup);

  ASSERT_TRUE(service.process().WaitForOutput(kRateLimited, lead + 30s + (slow ? 120s : 0s)))
      << Listing(service.Records());
  const Steady::time_point signalled = Steady::now();
  service.process().Signal(SIGTERM);
  const auto few = slow ? 30s : 5s;
  ASSERT_TRUE(service.process().Wait(60s + few)) << "still running " << (60s + few).count() << " s after SIGTERM\n"
                                                 << Listing(service.Records());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - signalled);
  std::cout << "stopped " << took.count() << " ms after SIGTERM\n";
  EXPECT_TRUE(service.process().exited());
  EXPECT_EQ(service.process().exit_code(), 0);

  // From the check's findings on: alert 1 waited once within the bound,
  // then neither it nor the others could wait for the storm to pass.
  const std::vector<std::string> records = service.Records();
  const size_t found = testing::IndexOf(records, "[CHECK] \u26a0\ufe0f Found 3 bind agents stuck in status 4 or 8");
  ASSERT_NE(found, std::string::npos) << Listing(records);
  Expected tail = {Exactly("[CHECK] \u26a0\ufe0f Found 3 bind agents stuck in status 4 or 8"),
                   Exactly("[CHECK] These agents did NOT reset to 0 after 4 minutes")};
  const auto sending = [](const std::string& r) { return r.starts_with("[DISCORD] Sending alert for bind_agent_id="); };
  for (int i = 0; i < 3; ++i) {
    const size_t at = tail.size();
    tail.push_back(Like("the sending record of an alert", sending));
    if (i == 0) {
      tail.push_back(Exactly(kRateLimited));
      tail.push_back(Exactly("[SERVICE] Shutting down gracefully..."));
    }
    // The id comes from the sending record just matched.
    tail.push_back(Exactly(std::string("[ERROR] Discord webhook failed: ") + kStopping));
    tail.push_back(Like("the alert's own failure record", [&records, found, at](const std::string& r) {
      const std::string& sent = records[found + at];
      const std::string id = sent.substr(sent.find('=') + 1, sent.find(' ', sent.find('=')) - sent.find('=') - 1);
      return r == "[ERROR] Failed Discord alert for bind_agent_id=" + id + ": " + kStopping;
    }));
  }
  tail.push_back(Exactly("[CHECK] Discord alerts: 0/3 sent successfully"));
  tail.push_back(Like("the duration record", [](const std::string& r) { return r.starts_with("[CHECK] Duration: "); }));
  tail.push_back(Exactly("[SERVICE] Service stopped."));
  EXPECT_TRUE(testing::RecordsAre(testing::Slice(records, found, records.size()), tail));
  EXPECT_EQ(discord.Refused(), 2) << "alert 1 twice, then nothing more was posted";
  EXPECT_EQ(service.process().Stderr().find("storm-token"), std::string::npos);
}

}  // namespace
}  // namespace bam
