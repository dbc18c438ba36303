/*
 * Checks the text forms of an instant, in UTC and in named zones, against fixed dates chosen where
 * the fraction, the date or the daylight saving offset could go wrong.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"
#include "support/named_zone.h"

namespace bam {
namespace {

using testing::BerlinZone;
using testing::JakartaZone;
using testing::UtcAt;

TEST(TimeFormatTest, UtcForms) {
  // The 900 ms are cut off, not rounded: the second stays 07.
  const WallTime t = UtcAt(2025, 1, 31, 10, 4, 7, std::chrono::milliseconds(900));
  EXPECT_EQ(FormatDateTimeUtc(t), "2025-01-31 10:04:07");
  EXPECT_EQ(FormatTimeUtc(t), "10:04:07");
  EXPECT_EQ(FormatHourMinuteUtc(t), "10:04");
  EXPECT_EQ(FormatRfc3339Utc(t), "2025-01-31T10:04:07Z");
}

TEST(TimeFormatTest, ZoneFormsFollowTheZone) {
  // Late enough that seven hours more reach the next day, here also the next month.
  const WallTime t = UtcAt(2025, 1, 31, 20, 30, 0);
  EXPECT_EQ(FormatDateTime(t, JakartaZone()), "2025-02-01 03:30:00");  // UTC+7, no daylight saving
  EXPECT_EQ(FormatHourMinute(t, JakartaZone()), "03:30");
  EXPECT_EQ(FormatDateTimeUtc(t), "2025-01-31 20:30:00");
  // Summer time in Berlin: two hours ahead.
  EXPECT_EQ(FormatDateTime(UtcAt(2025, 7, 1, 8, 0, 0), BerlinZone()), "2025-07-01 10:00:00");
}

TEST(TimeFormatTest, InstantsBeforeTheEpochKeepTheirSecond) {
  // Flooring, not truncation toward zero: 1969-12-31 23:59:59.5 stays in :59.
  const WallTime t = UtcAt(1969, 12, 31, 23, 59, 59, std::chrono::milliseconds(500));
  // The instant is half a second before the epoch; truncating it to 0 would print 1970-01-01
  // 00:00:00.
  EXPECT_EQ(FormatDateTimeUtc(t), "1969-12-31 23:59:59");
}

}  // namespace
}  // namespace bam
