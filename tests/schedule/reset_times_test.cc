// Discovery with a hand-driven clock and a fake query: the date, the order,
// unreadable rows and a failing query.
#include "schedule/reset_times.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_format.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"

namespace bam {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::ManualClock;
using testing::UtcAt;
using testing::UtcZone;

// A query that answers with fixed rows (or a fixed error) and notes its deadline.
struct FakeQuery {
  // With the default error, which counts as success, the query answers with the rows.
  explicit FakeQuery(std::vector<ResetTimeRow> r, Error e = {}) : rows(std::move(r)), err(std::move(e)) {}

  std::vector<ResetTimeRow> rows;
  Error err;
  // Empty until the first call, so a test can tell "never called" from any real deadline.
  std::optional<MonoTime> deadline;
  int calls = 0;

  // The returned function refers back to this object instead of copying it. That is how calls and
  // deadline become visible to the test, and why the FakeQuery must stay alive and in place while
  // the function is in use.
  ResetTimeQuery Bind() {
    return [this](MonoTime d, std::vector<ResetTimeRow>* out) {
      ++calls;
      deadline = d;
      // Returns before the rows are handed over, so a failing query leaves the output as it found
      // it.
      if (err) return err;
      *out = rows;
      return Error();
    };
  }
};

// Today's instants of the reset times.
std::vector<WallTime> Instants(const std::vector<ResetTime>& times) {
  // Keeps the instants at full precision, so a leftover fraction of a second would show up in a
  // comparison.
  std::vector<WallTime> out;
  for (const ResetTime& t : times) out.push_back(t.today);
  return out;
}

// Text form, for tests where a readable list matters more than precision.
std::vector<std::string> Formatted(const std::vector<ResetTime>& times) {
  std::vector<std::string> out;
  for (const ResetTime& t : times) out.push_back(FormatDateTimeUtc(t.today));
  return out;
}

TEST(DiscoverResetTimesTest, TodaysDateAtEachRowsTimeInRowOrder) {
  // An uneven time, so that seconds or milliseconds of the current time leaking into the results
  // would be noticed.
  ManualClock clock(UtcAt(2025, 1, 31, 7, 15, 42, std::chrono::milliseconds(250)));
  LogCapture log;
  FakeQuery query({{"08:30:00"}, {"10:00:00"}, {"23:56:00"}});
  std::vector<ResetTime> reset_times;
  ASSERT_TRUE(DiscoverResetTimes(clock, UtcZone(), log.logger(), query.Bind(), &reset_times).ok());
  // The vector stands in extra parentheses because the preprocessor would otherwise take the
  // commas inside its braces as separators between macro arguments.
  EXPECT_EQ(Instants(reset_times), (std::vector<WallTime>{UtcAt(2025, 1, 31, 8, 30, 0), UtcAt(2025, 1, 31, 10, 0, 0),
                                                         UtcAt(2025, 1, 31, 23, 56, 0)}));
  EXPECT_EQ(query.calls, 1);
  ASSERT_TRUE(query.deadline.has_value());
  // Exact equality works because the manual clock does not move between the call and this line.
  EXPECT_EQ(*query.deadline - clock.MonotonicNow(), std::chrono::seconds(10));
  EXPECT_TRUE(log.Messages().empty());
}

TEST(DiscoverResetTimesTest, FractionsAreDroppedAndOneDigitHoursRead) {
  ManualClock clock(UtcAt(2025, 1, 31, 0, 0, 0));
  LogCapture log;
  // The two rows at 10:00:00 differ in their fractions alone. Once these are dropped they are
  // equal, and both are kept: discovery gives one entry per readable row.
  FakeQuery query({{"7:05:00"}, {"10:00:00.250000"}, {"10:00:00.750000"}, {"10:00:45.5"}});
  std::vector<ResetTime> reset_times;
  ASSERT_TRUE(DiscoverResetTimes(clock, UtcZone(), log.logger(), query.Bind(), &reset_times).ok());
  EXPECT_EQ(Instants(reset_times), (std::vector<WallTime>{UtcAt(2025, 1, 31, 7, 5, 0), UtcAt(2025, 1, 31, 10, 0, 0),
                                                         UtcAt(2025, 1, 31, 10, 0, 0), UtcAt(2025, 1, 31, 10, 0, 45)}));
  // Fatal, to protect the index below.
  ASSERT_EQ(reset_times.size(), 4u);
  EXPECT_EQ(std::tie(reset_times[0].time_of_day.hour, reset_times[0].time_of_day.minute, reset_times[0].time_of_day.second),
            std::make_tuple(7, 5, 0));
}

TEST(DiscoverResetTimesTest, UnreadableRowsAreSkippedWithAWarning) {
  ManualClock clock(UtcAt(2025, 1, 31, 12, 0, 0));
  LogCapture log;
  // Readable rows stand between the broken ones, to show that a bad row is passed over without
  // ending the loop or failing the call.
  FakeQuery query({{"24:00:00"}, {"08:30:00"}, {"10:5:00"}, {"10:00:5"}, {" 10:00:00"}, {"10:00:00 "}, {""},
                   {"23:56:00"}});
  std::vector<ResetTime> reset_times;
  ASSERT_TRUE(DiscoverResetTimes(clock, UtcZone(), log.logger(), query.Bind(), &reset_times).ok());
  EXPECT_THAT(Formatted(reset_times), ElementsAre("2025-01-31 08:30:00", "2025-01-31 23:56:00"));
  // One warning per bad row, in row order, with the text quoted as it came. A leading blank
  // therefore shows as two spaces after "time", a trailing one as a space before the colon, and an
  // empty row leaves nothing there.
  EXPECT_THAT(log.Messages(),
              ElementsAre("[WARN] Failed to parse time 24:00:00: hour out of range",
                          "[WARN] Failed to parse time 10:5:00: expected a minute of two digits",
                          "[WARN] Failed to parse time 10:00:5: expected a second of two digits",
                          "[WARN] Failed to parse time  10:00:00: expected an hour of one or two digits",
                          "[WARN] Failed to parse time 10:00:00 : extra text after the seconds",
                          "[WARN] Failed to parse time : expected an hour of one or two digits"));
}

TEST(DiscoverResetTimesTest, NoRowsOrNoReadableRowGiveAnEmptyList) {
  // The number of rows doubles as the number of warnings expected: 0 for the empty answer, 1 for
  // the single unreadable "x".
  for (const std::vector<ResetTimeRow>& rows : {std::vector<ResetTimeRow>{}, std::vector<ResetTimeRow>{{"x"}}}) {
    ManualClock clock(UtcAt(2025, 1, 31, 12, 0, 0));
    LogCapture log;
    FakeQuery query(rows);
    // Filled with an old entry, so the test fails if discovery adds to the list without clearing
    // it first.
    std::vector<ResetTime> reset_times{ResetTime{{}, UtcAt(2000, 1, 1, 0, 0, 0)}};
    ASSERT_TRUE(DiscoverResetTimes(clock, UtcZone(), log.logger(), query.Bind(), &reset_times).ok());
    EXPECT_TRUE(reset_times.empty());
    EXPECT_EQ(log.Messages().size(), rows.size());
  }
}

TEST(DiscoverResetTimesTest, QueryFailureIsReturnedUnchangedWithNoListAndNoLog) {
  ManualClock clock(UtcAt(2025, 1, 31, 12, 0, 0));
  LogCapture log;
  const Error cause = Error::New("context deadline exceeded", ErrorCode::kDeadlineExceeded);
  // Has rows as well as an error, so any entry in the result would mean that the rows were used in
  // spite of the failure.
  FakeQuery query({{"10:00:00"}}, cause);
  std::vector<ResetTime> reset_times{ResetTime{{}, UtcAt(2000, 1, 1, 0, 0, 0)}};
  const Error err = DiscoverResetTimes(clock, UtcZone(), log.logger(), query.Bind(), &reset_times);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(err.Is(ErrorCode::kDeadlineExceeded));
  // The old entry is gone: the list is emptied on failure as well, and a caller cannot go on with
  // stale times by mistake.
  EXPECT_TRUE(reset_times.empty());
  EXPECT_TRUE(log.Messages().empty());
}

TEST(DiscoverResetTimesTest, TimeOfDayIsAWallClockReadingOfTheLocalZone) {
  // The reading is taken on today's local date and turned into its instant:
  // 16:56 in Jakarta (UTC+7) on 1 February is 09:56 UTC; 10:00 in Honolulu
  // (UTC-10) on 30 January is 20:00 UTC. On Berlin's nights of change, a
  // skipped 02:30 is read with winter time's offset (the instant the clocks
  // show as 03:30), a repeated 02:30 as its first occurrence, in summer time;
  // the time of day itself is kept as stored, for the days after.
  const testing::NamedZone honolulu("Pacific/Honolulu");
  // Refers to its zone without owning it, so honolulu is declared before the cases and lives until
  // the loop is done.
  struct Case {
    const Zone& zone;
    WallTime now;
    const char* row;
    WallTime expected;
  };
  // The first two cases lie on different dates in UTC and locally: 20:00 UTC on 31 January is
  // already 03:00 on 1 February in Jakarta, and 00:30 UTC on 31 January is still 14:30 on 30
  // January in Honolulu. The third stands one millisecond before midnight and must not slip into
  // the next day.
  for (const Case& c :
       {Case{testing::JakartaZone(), UtcAt(2025, 1, 31, 20, 0, 0), "16:56:00", UtcAt(2025, 2, 1, 9, 56, 0)},
        Case{honolulu, UtcAt(2025, 1, 31, 0, 30, 0), "10:00:00", UtcAt(2025, 1, 30, 20, 0, 0)},
        Case{UtcZone(), UtcAt(2025, 1, 31, 23, 59, 59, std::chrono::milliseconds(999)), "10:00:00",
             UtcAt(2025, 1, 31, 10, 0, 0)},
        Case{testing::BerlinZone(), UtcAt(2025, 3, 30, 8, 0, 0), "02:30:00", UtcAt(2025, 3, 30, 1, 30, 0)},
        Case{testing::BerlinZone(), UtcAt(2025, 10, 26, 8, 0, 0), "02:30:00", UtcAt(2025, 10, 26, 0, 30, 0)},
        Case{testing::NewYorkZone(), UtcAt(2025, 3, 9, 12, 0, 0), "10:00:00", UtcAt(2025, 3, 9, 14, 0, 0)}}) {
    ManualClock clock(c.now);
    LogCapture log(clock);
    FakeQuery query({{c.row}});
    std::vector<ResetTime> reset_times;
    ASSERT_TRUE(DiscoverResetTimes(clock, c.zone, log.logger(), query.Bind(), &reset_times).ok());
    ASSERT_EQ(reset_times.size(), 1u) << c.row;
    EXPECT_EQ(reset_times[0].today, c.expected) << FormatDateTimeUtc(c.now);
    // Written back with two digits each, so the rows of these cases need a two-digit hour and no
    // fraction. For the skipped 02:30 this shows that the stored reading stays 02:30 although
    // today's instant is 03:30 local time.
    EXPECT_EQ(fmt::format("{:02d}:{:02d}:{:02d}", reset_times[0].time_of_day.hour, reset_times[0].time_of_day.minute,
                          reset_times[0].time_of_day.second),
              c.row);
  }
}

}  // namespace
}  // namespace bam
