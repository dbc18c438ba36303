// Local readings of instants and instants of local readings, in named zones
// and in the process's own.
#include "base/zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/time_format.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"

namespace bam {
namespace {

using testing::BerlinZone;
using testing::NewYorkZone;
using testing::UtcAt;
using testing::UtcZone;

std::string Reading(const WallDigits& d) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", d.year, d.month, d.day, d.hour, d.minute, d.second);
}

TEST(ZoneTest, InstantOfAReading) {
  struct Case {
    const char* what;
    const Zone& zone;
    WallDigits reading;
    WallTime want;
  };
  const Case cases[] = {
      {"winter", BerlinZone(), {2025, 1, 31, 10, 0, 0, 0}, UtcAt(2025, 1, 31, 9, 0, 0)},
      {"summer", BerlinZone(), {2025, 7, 1, 10, 0, 0, 0}, UtcAt(2025, 7, 1, 8, 0, 0)},
      {"the last second before the jump", BerlinZone(), {2025, 3, 30, 1, 59, 59, 0}, UtcAt(2025, 3, 30, 0, 59, 59)},
      {"the first reading after it", BerlinZone(), {2025, 3, 30, 3, 0, 0, 0}, UtcAt(2025, 3, 30, 1, 0, 0)},
      // Skipped: read with the offset before the change (+1), shown as 03:30.
      {"skipped", BerlinZone(), {2025, 3, 30, 2, 30, 0, 0}, UtcAt(2025, 3, 30, 1, 30, 0)},
      // Repeated: the first occurrence, in summer time (+2).
      {"repeated", BerlinZone(), {2025, 10, 26, 2, 30, 0, 0}, UtcAt(2025, 10, 26, 0, 30, 0)},
      {"after the repeat", BerlinZone(), {2025, 10, 26, 3, 0, 0, 0}, UtcAt(2025, 10, 26, 2, 0, 0)},
      {"skipped in New York", NewYorkZone(), {2025, 3, 9, 2, 30, 0, 0}, UtcAt(2025, 3, 9, 7, 30, 0)},
      {"repeated in New York", NewYorkZone(), {2025, 11, 2, 1, 30, 0, 0}, UtcAt(2025, 11, 2, 5, 30, 0)},
      {"UTC, with a fraction", UtcZone(), {2025, 1, 31, 10, 0, 0, 250000},
       UtcAt(2025, 1, 31, 10, 0, 0, std::chrono::microseconds(250000))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTimeUtc(c.zone.Instant(c.reading)), FormatDateTimeUtc(c.want)) << c.what;
    EXPECT_EQ(c.zone.Instant(c.reading), c.want) << c.what;
  }
}

TEST(ZoneTest, ReadingOfAnInstant) {
  EXPECT_EQ(Reading(BerlinZone().Calendar(UtcAt(2025, 3, 30, 0, 59, 59))), "2025-03-30 01:59:59");
  EXPECT_EQ(Reading(BerlinZone().Calendar(UtcAt(2025, 3, 30, 1, 0, 0))), "2025-03-30 03:00:00");
  EXPECT_EQ(Reading(BerlinZone().Calendar(UtcAt(2025, 10, 26, 0, 30, 0))), "2025-10-26 02:30:00");
  EXPECT_EQ(Reading(BerlinZone().Calendar(UtcAt(2025, 10, 26, 1, 30, 0))), "2025-10-26 02:30:00");
  // Whole seconds, floored also before 1970.
  EXPECT_EQ(Reading(UtcZone().Calendar(UtcAt(1969, 12, 31, 23, 59, 59, std::chrono::milliseconds(500)))),
            "1969-12-31 23:59:59");
  EXPECT_EQ(Reading(NewYorkZone().Calendar(UtcAt(2025, 1, 1, 4, 59, 0))), "2024-12-31 23:59:00");
}

TEST(ZoneTest, ReadsAsUtcOnlyWhenEveryDayOfTheYearDoes) {
  const WallTime from = UtcAt(2025, 1, 31, 0, 0, 0);
  EXPECT_TRUE(UtcZone().ReadsAsUtcFor(from));
  EXPECT_TRUE(testing::NamedZone("Africa/Abidjan").ReadsAsUtcFor(from));
  // London reads as UTC in winter only.
  EXPECT_FALSE(testing::NamedZone("Europe/London").ReadsAsUtcFor(from));
  EXPECT_FALSE(BerlinZone().ReadsAsUtcFor(from));
}

// The process's zone reads TZ as the C library does: it must agree with the
// zone database wherever TZ names one of its zones (run the suite with TZ
// set to see it compared; scripts/test does so for several zones).
TEST(ZoneTest, ProcessZoneAgreesWithTheZoneItsTzNames) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0') GTEST_SKIP() << "TZ is not set";
  const std::string name = tz[0] == ':' ? tz + 1 : tz;
  std::unique_ptr<testing::NamedZone> named;
  try {
    named = std::make_unique<testing::NamedZone>(name);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  // Every hour of 2025, and each reading around the changes.
  for (std::chrono::hours h{0}; h < std::chrono::hours(24 * 365); ++h) {
    const WallTime t = UtcAt(2025, 1, 1, 0, 0, 0) + h;
    ASSERT_EQ(Reading(ProcessZone().Calendar(t)), Reading(named->Calendar(t))) << FormatDateTimeUtc(t);
    const WallDigits reading = named->Calendar(t);
    ASSERT_EQ(ProcessZone().Instant(reading), named->Instant(reading)) << Reading(reading);
    WallDigits half = reading;
    half.minute = 30;
    ASSERT_EQ(ProcessZone().Instant(half), named->Instant(half)) << Reading(half);
  }
}

}  // namespace
}  // namespace bam
