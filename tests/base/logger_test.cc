/*
 * Pins the bytes a Logger writes for a record: local time stamp, blank, message, one line feed. A
 * LogCapture stands behind each logger except in the last case, and a hand-set clock makes the
 * stamps exact. The remaining cases cover escaping, zone changes, many threads sharing one logger,
 * and the exit that follows a fatal record.
 */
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

TEST(LoggerTest, RecordIsLocalStampBlankMessageLineFeed) {
  // The 999 ms must be dropped: rounding would stamp 10:04:01.
  ManualClock clock(UtcAt(2025, 1, 31, 10, 4, 0, std::chrono::milliseconds(999)));
  LogCapture log(clock, testing::UtcZone());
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

// The journal reads a record as a unit: one that is no valid UTF-8 shows as
// a blob. Whatever a caller let through, its invalid bytes are escaped;
// line breaks stay as they are.
TEST(LoggerTest, RecordsAreValidUtf8) {
  ManualClock clock(UtcAt(2025, 1, 31, 10, 4, 0));
  LogCapture log(clock, testing::UtcZone());
  log.logger().Log("[DISCORD] Sending alert for bind_agent_id=7 (Pulsa\xFF\xC3, status=4)");
  // The first E2 9C 93 is a whole character and stays; the same sequence cut after two bytes is
  // escaped byte by byte.
  log.logger().Log("[ERROR] two\nlines \xE2\x9C\x93\xE2\x9C");
  EXPECT_EQ(log.Text(),
            "2025/01/31 10:04:00 [DISCORD] Sending alert for bind_agent_id=7 (Pulsa\\xff\\xc3, status=4)\n"
            "2025/01/31 10:04:00 [ERROR] two\nlines \xE2\x9C\x93\\xe2\\x9c\n");
}

TEST(LoggerTest, StampUsesTheLoggersZone) {
  // 20:00:05 UTC plus seven hours is 03:00:05 on the next day, so the date must turn along with
  // the hour.
  EXPECT_EQ(Logger::FormatRecord(UtcAt(2025, 1, 31, 20, 0, 5), testing::JakartaZone(), "x"), "2025/02/01 03:00:05 x\n");
  ManualClock clock(UtcAt(2025, 3, 30, 0, 59, 59));
  LogCapture berlin(clock, testing::BerlinZone());
  berlin.logger().Log("before");
  clock.Advance(std::chrono::seconds(1));  // clocks go forward from 02:00 to 03:00
  berlin.logger().Log("after");
  EXPECT_EQ(berlin.Text(), "2025/03/30 01:59:59 before\n2025/03/30 03:00:00 after\n");
}

TEST(LoggerTest, ConcurrentRecordsNeverMix) {
  LogCapture log;
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      // Each thread repeats a letter of its own, so a piece of another thread's record would show
      // up in the comparison below.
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

TEST(LoggerTest, FatalWritesTheRecordAndExitsWithStatusOne) {
  // EXPECT_EXIT runs the block in a child process, so the exit does not end the test run. The
  // pattern is matched against the child's stderr, which is why this logger writes to
  // STDERR_FILENO.
  EXPECT_EXIT(
      {
        Logger logger(STDERR_FILENO, SystemClock(), testing::UtcZone());
        logger.Fatal("[ERROR] Failed to load config: boom");
      },
      ::testing::ExitedWithCode(1), "\\[ERROR\\] Failed to load config: boom");
}

}  // namespace
}  // namespace bam
