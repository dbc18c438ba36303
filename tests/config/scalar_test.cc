/*
 * Checks three YAML scalar helpers with tables. ScalarTag picks a tag from the written tag, the
 * text and whether the scalar is plain; YamlIntValue reads integer notations into int64_t;
 * YamlFloatWholePart drops the fraction of a decimal number. Both number readers answer
 * std::nullopt for malformed text and for values outside int64_t.
 */
#include "config/scalar.h"

#include <optional>

#include <gtest/gtest.h>

namespace bam {
namespace {

TEST(ScalarTagTest, InfersPlainScalarsAndHonoursTags) {
  struct Case {
    std::string_view tag, value;
    bool plain;
    std::string expected;
  };
  // A written tag wins over the text: the int tag on "x" still gives "!!int", and a local or
  // foreign tag comes back unchanged. With an empty tag only a plain scalar is inferred, so a
  // quoted 3306 is a string.
  const Case cases[] = {
      {"", "", true, "!!null"},          {"", "~", true, "!!null"},
      {"", "Null", true, "!!null"},      {"", "nULL", true, "!!str"},
      {"", "null", false, "!!str"},      {"", "TRUE", true, "!!bool"},
      {"", "yes", true, "!!str"},        {"", "-12", true, "!!int"},
      {"", "0x1F", true, "!!int"},       {"", "0x", true, "!!str"},
      {"", "1.5", true, "!!float"},      {"", "-.inf", true, "!!float"},
      {"", "1e3", true, "!!float"},      {"", "3306", false, "!!str"},
      {"!", "3306", true, "!!str"},      {"tag:yaml.org,2002:str", "3306", true, "!!str"},
      {"tag:yaml.org,2002:int", "x", false, "!!int"},
      {"!local", "1", true, "!local"},   {"tag:example.com,2025:port", "1", true, "tag:example.com,2025:port"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScalarTag(c.tag, c.value, c.plain), c.expected) << c.tag << " " << c.value << " " << c.plain;
  }
}

TEST(YamlIntValueTest, Notations) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> expected;
  };
  // The range is lopsided: 9223372036854775808 fails, yet with a minus it is INT64_MIN, so the
  // sign has to count in the range check. Prefixes are lower case only, while hex digits may be
  // either case.
  const Case cases[] = {
      {"0", 0},
      {"3306", 3306},
      {"+3306", 3306},
      {"-3306", -3306},
      {"03306", 3306},  // a leading zero stays decimal
      {"0xcea", 3306},
      {"0xCEA", 3306},
      {"-0x10", -16},
      {"0o6352", 3306},
      {"0b110011101010", 3306},
      {"+0b11", 3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"0o8", std::nullopt},
      {"0b2", std::nullopt},
      {"0X1F", std::nullopt},
      {"1_000", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(YamlIntValue(c.text), c.expected) << c.text;
}

TEST(YamlFloatWholePartTest, CutsTowardZero) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> expected;
  };
  // The exponent applies before the cut: 3.3069e3 is 3306.9 and gives 3306. Range is judged after
  // it, so 9223372036854775807.9 still fits. An exponent too large for an integer type is no
  // failure by itself: with a zero mantissa, or when negative, the answer is 0.
  const Case cases[] = {
      {"3306.9", 3306},
      {"3306.", 3306},
      {"-1.5", -1},
      {"-0.5", 0},
      {".5", 0},
      {"+.5", 0},
      {"3306", 3306},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"3.3069e3", 3306},
      {"33069e-1", 3306},
      {"1e-3", 0},
      {"0.000e999999999999999999999", 0},
      {"00012.5", 12},
      {"9223372036854775807.9", INT64_MAX},
      {"-9223372036854775808.9", INT64_MIN},
      {"922337203685477580.7e1", INT64_MAX},
      {"9223372036854775808.0", std::nullopt},
      {"1e19", std::nullopt},
      {"1e400", std::nullopt},
      {"1e999999999999999999999999", std::nullopt},
      {"1e-999999999999999999999999", 0},
      {".inf", std::nullopt},
      {"-.Inf", std::nullopt},
      {".nan", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e3", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x1p3", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(YamlFloatWholePart(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace bam
