// The watch's metrics file when runs end together.
#include "watch/check_watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/memory_log.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"
#include "support/subprocess.h"

namespace bam {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

CheckOutcome AllClear(WallTime now) { return CheckOutcome{now, "First Check", false, 0, 0}; }

// Two runs ending at once, many times over: every write succeeds (no shared
// temporary file), and the file left last holds every run.
TEST(CheckWatchTest, RunsEndingTogetherWriteTheMetricsFileOneAtATime) {
  testing::ScratchDir dir;
  const HeartbeatSettings heartbeat;
  MetricsSettings metrics;
  metrics.Textfile = dir.path() + "/bam.prom";
  const DatabaseSettings login;
  SystemdNotifier notifier("");  // no service manager
  testing::ManualClock clock(testing::UtcAt(2025, 1, 31, 10, 4, 0));
  MemoryLog log(clock, testing::UtcZone());
  CheckWatch watch({heartbeat, metrics, login}, HttpEnvironment{}, notifier, log.logger(), clock.Now(), [] { return std::optional<WallTime>(); });
  ASSERT_FALSE(watch.Scheduled(2));

  constexpr int kRuns = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRuns; ++i) watch.CheckEnded(AllClear(testing::UtcAt(2025, 1, 31, 10, 4, 0)));
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(log.Messages(), std::vector<std::string>{});
  EXPECT_NE(ReadFile(metrics.Textfile).find("bind_agent_monitor_checks_total{check=\"first\",result=\"ok\"} " +
                                                     std::to_string(2 * kRuns) + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace bam
