#include "base/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace bam {
namespace {

using testing::LogCapture;
using testing::ManualClock;
using testing::UtcAt;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LoggerTest, RecordIsLocalStampBlankMessageLineFeed) {
  ManualClock clock(UtcAt(2025, 1, 31, 10, 4, 0, std::chrono::milliseconds(999)));
  LogCapture log(clock);
  log.logger().Log("[SERVICE] Service stopped.");
  log.logger().Log("[CHECK] Duration: 1.5s\n");  // ends in its own line feed: none added
  log.logger().Log("line one\nline two");
  log.logger().Log("");
  EXPECT_EQ(log.Text(),
            "2025/01/31 10:04:00 [SERVICE] Service stopped.\n"
            "2025/01/31 10:04:00 [CHECK] Duration: 1.5s\n"
            "2025/01/31 10:04:00 line one\nline two\n"
            "2025/01/31 10:04:00 \n");
}

TEST_F(LoggerTest, StampUsesTheLocalZone) {
  setenv("TZ", "Asia/Jakarta", 1);
  tzset();
  EXPECT_EQ(Logger::FormatRecord(UtcAt(2025, 1, 31, 20, 0, 5), "x"), "2025/02/01 03:00:05 x\n");
}

TEST_F(LoggerTest, ConcurrentRecordsNeverMix) {
  LogCapture log;
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) log.logger().Log(body + "\nsecond line " + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> messages = log.Messages();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kRecords));
  for (const std::string& m : messages) {
    const char c = m[0];
    ASSERT_EQ(m, std::string(300, c) + "\nsecond line " + std::to_string(c - 'a'));
  }
}

TEST_F(LoggerTest, FatalWritesTheRecordAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        Logger logger(STDERR_FILENO, SystemClock());
        logger.Fatal("[ERROR] Failed to load config: boom");
      },
      ::testing::ExitedWithCode(1), "\\[ERROR\\] Failed to load config: boom");
}

}  // namespace
}  // namespace bam
