// Discovery with a hand-driven clock and a fake query: the date, the order,
// unreadable rows and a failing query.
#include "schedule/reset_times.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_format.h"
#include "support/log_capture.h"
#include "support/local_zone.h"
#include "support/manual_clock.h"

namespace bam {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::LocalZone;
using testing::ManualClock;
using testing::UtcAt;

// A query that answers with fixed rows (or a fixed error) and notes its deadline.
struct FakeQuery {
  explicit FakeQuery(std::vector<ResetTimeRow> r, Error e = {}) : rows(std::move(r)), err(std::move(e)) {}

  std::vector<ResetTimeRow> rows;
  Error err;
  std::optional<MonoTime> deadline;
  int calls = 0;

  ResetTimeQuery Bind() {
    return [this](MonoTime d, std::vector<ResetTimeRow>* out) {
      ++calls;
      deadline = d;
      if (err) return err;
      *out = rows;
      return Error();
    };
  }
};

std::vector<std::string> Formatted(const std::vector<WallTime>& times) {
  std::vector<std::string> out;
  for (WallTime t : times) out.push_back(FormatDateTimeUtc(t));
  return out;
}

TEST(DiscoverResetTimesTest, TodaysDateAtEachRowsTimeInRowOrder) {
  LocalZone utc("UTC");
  ManualClock clock(UtcAt(2025, 1, 31, 7, 15, 42, std::chrono::milliseconds(250)));
  LogCapture log;
  FakeQuery query({{"08:30:00"}, {"10:00:00"}, {"23:56:00"}});
  std::vector<WallTime> resetTimes;
  ASSERT_TRUE(discoverResetTimes(clock, log.logger(), query.Bind(), &resetTimes).ok());
  EXPECT_EQ(resetTimes, (std::vector<WallTime>{UtcAt(2025, 1, 31, 8, 30, 0), UtcAt(2025, 1, 31, 10, 0, 0),
                                               UtcAt(2025, 1, 31, 23, 56, 0)}));
  EXPECT_EQ(query.calls, 1);
  ASSERT_TRUE(query.deadline.has_value());
  EXPECT_EQ(*query.deadline - clock.MonotonicNow(), std::chrono::seconds(10));
  EXPECT_TRUE(log.Messages().empty());
}

TEST(DiscoverResetTimesTest, FractionsAreDroppedAndOneDigitHoursRead) {
  LocalZone utc("UTC");
  ManualClock clock(UtcAt(2025, 1, 31, 0, 0, 0));
  LogCapture log;
  FakeQuery query({{"7:05:00"}, {"10:00:00.250000"}, {"10:00:00.750000"}, {"10:00:45.5"}});
  std::vector<WallTime> resetTimes;
  ASSERT_TRUE(discoverResetTimes(clock, log.logger(), query.Bind(), &resetTimes).ok());
  EXPECT_EQ(resetTimes, (std::vector<WallTime>{UtcAt(2025, 1, 31, 7, 5, 0), UtcAt(2025, 1, 31, 10, 0, 0),
                                               UtcAt(2025, 1, 31, 10, 0, 0), UtcAt(2025, 1, 31, 10, 0, 45)}));
}

TEST(DiscoverResetTimesTest, UnreadableRowsAreSkippedWithAWarning) {
  ManualClock clock(UtcAt(2025, 1, 31, 12, 0, 0));
  LogCapture log;
  FakeQuery query({{"24:00:00"}, {"08:30:00"}, {"10:5:00"}, {"10:00:5"}, {" 10:00:00"}, {"10:00:00 "}, {""},
                   {"23:56:00"}});
  std::vector<WallTime> resetTimes;
  ASSERT_TRUE(discoverResetTimes(clock, log.logger(), query.Bind(), &resetTimes).ok());
  EXPECT_THAT(Formatted(resetTimes), ElementsAre("2025-01-31 08:30:00", "2025-01-31 23:56:00"));
  EXPECT_THAT(log.Messages(),
              ElementsAre("[WARN] Failed to parse time 24:00:00: hour out of range",
                          "[WARN] Failed to parse time 10:5:00: expected a minute of two digits",
                          "[WARN] Failed to parse time 10:00:5: expected a second of two digits",
                          "[WARN] Failed to parse time  10:00:00: expected an hour of one or two digits",
                          "[WARN] Failed to parse time 10:00:00 : extra text after the seconds",
                          "[WARN] Failed to parse time : expected an hour of one or two digits"));
}

TEST(DiscoverResetTimesTest, NoRowsOrNoReadableRowGiveAnEmptyList) {
  for (const std::vector<ResetTimeRow>& rows : {std::vector<ResetTimeRow>{}, std::vector<ResetTimeRow>{{"x"}}}) {
    ManualClock clock(UtcAt(2025, 1, 31, 12, 0, 0));
    LogCapture log;
    FakeQuery query(rows);
    std::vector<WallTime> resetTimes{UtcAt(2000, 1, 1, 0, 0, 0)};
    ASSERT_TRUE(discoverResetTimes(clock, log.logger(), query.Bind(), &resetTimes).ok());
    EXPECT_TRUE(resetTimes.empty());
    EXPECT_EQ(log.Messages().size(), rows.size());
  }
}

TEST(DiscoverResetTimesTest, QueryFailureIsReturnedUnchangedWithNoListAndNoLog) {
  ManualClock clock(UtcAt(2025, 1, 31, 12, 0, 0));
  LogCapture log;
  const Error cause = Error::New("context deadline exceeded", ErrorCode::kDeadlineExceeded);
  FakeQuery query({{"10:00:00"}}, cause);
  std::vector<WallTime> resetTimes{UtcAt(2000, 1, 1, 0, 0, 0)};
  const Error err = discoverResetTimes(clock, log.logger(), query.Bind(), &resetTimes);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(err.Is(ErrorCode::kDeadlineExceeded));
  EXPECT_TRUE(resetTimes.empty());
  EXPECT_TRUE(log.Messages().empty());
}

TEST(DiscoverResetTimesTest, TimeOfDayIsAWallClockReadingOfTheLocalZone) {
  // The reading is taken on today's local date and turned into its instant:
  // 16:56 in Jakarta (UTC+7) on 1 February is 09:56 UTC; 10:00 in Honolulu
  // (UTC-10) on 30 January is 20:00 UTC.
  struct Case {
    const char* tz;
    WallTime now;
    const char* row;
    WallTime expected;
  };
  for (const Case& c :
       {Case{"Asia/Jakarta", UtcAt(2025, 1, 31, 20, 0, 0), "16:56:00", UtcAt(2025, 2, 1, 9, 56, 0)},
        Case{"Pacific/Honolulu", UtcAt(2025, 1, 31, 0, 30, 0), "10:00:00", UtcAt(2025, 1, 30, 20, 0, 0)},
        Case{"UTC", UtcAt(2025, 1, 31, 23, 59, 59, std::chrono::milliseconds(999)), "10:00:00",
             UtcAt(2025, 1, 31, 10, 0, 0)}}) {
    LocalZone zone(c.tz);
    ManualClock clock(c.now);
    LogCapture log(clock);
    FakeQuery query({{c.row}});
    std::vector<WallTime> resetTimes;
    ASSERT_TRUE(discoverResetTimes(clock, log.logger(), query.Bind(), &resetTimes).ok());
    EXPECT_THAT(resetTimes, ElementsAre(c.expected)) << c.tz;
  }
}

}  // namespace
}  // namespace bam
