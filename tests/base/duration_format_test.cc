/*
 * Checks FormatDuration against a table of exact texts, then ParseDuration both on that output and
 * on forms a person might type. Together they pin one notation: what is written must read back to
 * the same count of nanoseconds, and text that doesn't fit or overflows gives no value.
 */
#include "base/duration_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bam {
namespace {

using std::chrono::nanoseconds;

// Below one second a single unit is used, with a fraction; from one minute on, smaller units are
// kept even at zero, so 3603 s is "1h0m3s". INT64_MIN is the hard case, because its magnitude
// doesn't fit in an int64_t.
TEST(FormatDurationTest, MatchesTheDurationText) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'001, "1.001\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {12'345'678, "12.345678ms"},
      {100'000'000, "100ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'500'000'000, "2.5s"},
      {1'000'000'001, "1.000000001s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {60'500'000'000, "1m0.5s"},
      {3'599'000'000'000, "59m59s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'603'000'000'000, "1h0m3s"},
      {-1'500, "-1.5\u00b5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(FormatDurationTest, MicroSignIsU00B5) {
  // Spelled as UTF-8 bytes because the Greek letter mu looks the same but is encoded differently.
  EXPECT_EQ(FormatDuration(nanoseconds(2'000)), "2\xc2\xb5s");
}

// What FormatDuration writes reads back as the same value; freer forms and
// faults as the configuration meets them.
TEST(ParseDurationTest, ReadsWhatTheLogWritesAndRefusesTheRest) {
  for (const int64_t ns : {int64_t{0}, int64_t{850}, int64_t{1'500}, int64_t{12'345'678}, int64_t{2'500'000'000},
                           int64_t{60'500'000'000}, int64_t{3'603'000'000'000}, int64_t{-1'500}, INT64_MAX}) {
    EXPECT_EQ(ParseDuration(FormatDuration(nanoseconds(ns))), nanoseconds(ns)) << FormatDuration(nanoseconds(ns));
  }
  struct Case {
    std::string text;
    std::optional<int64_t> ns;
  };
  // A bare "0" needs no unit, but "30" does. The two overflow rows lie just past INT64_MAX: one
  // nanosecond more, and 2562048h against a limit of about 2562047h47m.
  const Case cases[] = {
      {"15m0s", 900'000'000'000}, {"30s", 30'000'000'000}, {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000}, {"2.5m", 150'000'000'000}, {"10us", 10'000},
      {"10μs", 10'000}, {"+5s", 5'000'000'000}, {".5s", 500'000'000}, {"0", 0},
      {"", std::nullopt}, {"30", std::nullopt}, {"s", std::nullopt}, {"5 s", std::nullopt}, {"5x", std::nullopt},
      {"1.s", 1'000'000'000}, {"-", std::nullopt}, {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt}, {"5s ", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<nanoseconds> got = ParseDuration(c.text);
    EXPECT_EQ(got.has_value(), c.ns.has_value()) << c.text;
    if (got && c.ns) {
      EXPECT_EQ(got->count(), *c.ns) << c.text;
    }
  }
}

}  // namespace
}  // namespace bam
