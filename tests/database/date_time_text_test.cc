// Date-time arguments and results in a given zone.
#include "database/date_time_text.h"

#include <gtest/gtest.h>

#include "support/named_zone.h"

namespace bam {
namespace {

using std::chrono::hours;
using testing::BerlinZone;
using testing::JakartaZone;
using testing::NewYorkZone;
using testing::UtcZone;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Adds the time of day as plain durations to a day count from the Unix epoch, so the expected
// instants don't depend on the zone code under test.
WallTime Utc(int y, unsigned m, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

TEST(DateTimeArgumentTest, TextInTheGivenZone) {
  struct Case {
    const Zone& zone;
    WallTime instant;
    std::string want;
  };
  // Midnight is judged in the given zone, not in UTC: 17:00 UTC on 30 January is midnight in
  // Jakarta and sends the date alone, while 00:00 UTC is 07:00 there and keeps its time. A
  // fraction just after midnight also keeps the time. In Berlin 00:59 UTC reads 01:59 and a minute
  // later 03:00, as the clock skips an hour.
  const Case cases[] = {
      {UtcZone(), Utc(2025, 1, 31, 10, 0, 0), "2025-01-31 10:00:00"},
      {JakartaZone(), Utc(2025, 1, 31, 10, 0, 0), "2025-01-31 17:00:00"},
      {JakartaZone(), Utc(2025, 1, 31, 20, 1, 0), "2025-02-01 03:01:00"},
      // Local midnight sends the date alone.
      {UtcZone(), Utc(2025, 1, 31, 0, 0, 0), "2025-01-31"},
      {JakartaZone(), Utc(2025, 1, 30, 17, 0, 0), "2025-01-31"},
      {JakartaZone(), Utc(2025, 1, 31, 0, 0, 0), "2025-01-31 07:00:00"},
      // A fraction only when there is one, without trailing zeros.
      {UtcZone(), Utc(2025, 1, 31, 10, 0, 0) + microseconds(500000), "2025-01-31 10:00:00.5"},
      {UtcZone(), Utc(2025, 1, 31, 10, 0, 0) + nanoseconds(123456789), "2025-01-31 10:00:00.123456789"},
      {UtcZone(), Utc(2025, 1, 31, 0, 0, 0) + nanoseconds(1000), "2025-01-31 00:00:00.000001"},
      {NewYorkZone(), Utc(2025, 7, 1, 4, 0, 0), "2025-07-01"},
      // Either side of a daylight-saving change.
      {BerlinZone(), Utc(2025, 3, 30, 0, 59, 0), "2025-03-30 01:59:00"},
      {BerlinZone(), Utc(2025, 3, 30, 1, 0, 0), "2025-03-30 03:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDateTimeArgument(c.instant, c.zone), c.want) << c.want;
}

TEST(FormatWallDigitsTest, AsTheServerPrintsADateTime) {
  EXPECT_EQ(FormatWallDigits({2025, 1, 31, 0, 0, 0, 0}), "2025-01-31 00:00:00");
  EXPECT_EQ(FormatWallDigits({2025, 1, 31, 10, 4, 7, 500000}), "2025-01-31 10:04:07.5");
  EXPECT_EQ(FormatWallDigits({2025, 1, 31, 10, 4, 7, 123}), "2025-01-31 10:04:07.000123");
  // A reading that the zone skips keeps its digits: no instant is involved.
  EXPECT_EQ(FormatWallDigits({2025, 3, 30, 2, 30, 0, 0}), "2025-03-30 02:30:00");
}

TEST(ParseDateTimeTextTest, Forms) {
  struct Case {
    std::string text;
    std::optional<WallDigits> want;
  };
  // A fraction is scaled to microseconds, so ".5" reads as 500000; seven digits are refused rather
  // than rounded. The zero date is accepted, so a parsed result need not be a real calendar day.
  const Case cases[] = {
      {"2025-01-31", WallDigits{2025, 1, 31, 0, 0, 0, 0}},
      {"2025-01-31 10:04:07", WallDigits{2025, 1, 31, 10, 4, 7, 0}},
      {"2025-01-31 10:04:07.5", WallDigits{2025, 1, 31, 10, 4, 7, 500000}},
      {"2025-01-31 10:04:07.000123", WallDigits{2025, 1, 31, 10, 4, 7, 123}},
      {"0000-00-00 00:00:00", WallDigits{}},
      {"2025-01-31T10:04:07", std::nullopt},
      {"2025-01-31 10:04", std::nullopt},
      {"2025-01-31 10:04:07.", std::nullopt},
      {"2025-01-31 10:04:07.1234567", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<WallDigits> got = ParseDateTimeText(c.text);
    // Must be fatal: if only the parser gave a value, the comparison below would dereference an
    // empty c.want.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(std::tie(got->year, got->month, got->day, got->hour, got->minute, got->second, got->microsecond),
              std::tie(c.want->year, c.want->month, c.want->day, c.want->hour, c.want->minute, c.want->second,
                       c.want->microsecond))
        << c.text;
  }
}

// The last argument is the number of fraction digits: 500000 microseconds print as .500000 with 6
// and as .50 with 2. Hours aren't wrapped at 24, since a TIME value is a span that may reach 838
// hours either way.
TEST(FormatTimeValueTest, ServerForm) {
  EXPECT_EQ(FormatTimeValue(false, 10, 0, 0, 0, 0), "10:00:00");
  EXPECT_EQ(FormatTimeValue(false, 7, 5, 0, 0, 0), "07:05:00");
  EXPECT_EQ(FormatTimeValue(false, 10, 0, 0, 500000, 6), "10:00:00.500000");
  EXPECT_EQ(FormatTimeValue(false, 10, 0, 0, 500000, 2), "10:00:00.50");
  EXPECT_EQ(FormatTimeValue(false, 10, 0, 0, 0, 6), "10:00:00.000000");
  EXPECT_EQ(FormatTimeValue(true, 838, 59, 59, 0, 0), "-838:59:59");
  // No fixed scale: digits only when there is a fraction.
  EXPECT_EQ(FormatTimeValue(false, 10, 0, 0, 0, 39), "10:00:00");
  // Here the fraction keeps all six digits; it isn't trimmed to .12 as FormatWallDigits would do.
  EXPECT_EQ(FormatTimeValue(false, 10, 0, 0, 120000, 39), "10:00:00.120000");
}

}  // namespace
}  // namespace bam
