/*
 * Checks how message text is measured and cut against limits that count UTF-16 code units. Length
 * is pinned first, for valid and broken UTF-8 alike, then the sum over an embed, and the test of
 * cutting measures each result again with Utf16Length. The tables share the siren, a single
 * character whose byte count (4) and unit count (2) differ, so a mix-up of the two shows.
 */
#include "discord/discord_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bam {
namespace {

// U+1F6A8 POLICE CARS REVOLVING LIGHT: four bytes of UTF-8, two UTF-16 units.
const std::string kSiren = "\xF0\x9F\x9A\xA8";

TEST(DiscordLimitsTest, LengthIsCountedInUtf16CodeUnits) {
  struct Case {
    std::string name;
    std::string text;
    size_t units;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ASCII", "Payments", 8},
      {"two-byte letters", "\xC3\x9Cnlimited", 9},     // Ünlimited
      {"three-byte character", "\xE2\x80\xA6", 1},      // …
      {"beyond the Basic Multilingual Plane", kSiren + "a" + kSiren, 5},
      // The JSON body carries each such byte as one U+FFFD.
      {"a lone continuation byte", "a\x80z", 3},
      {"a sequence cut short", "a\xF0\x9F\x9A", 4},
      {"an overlong form", "\xC0\xAF", 2},
      {"a surrogate written in UTF-8", "\xED\xA0\x80", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16Length(c.text), c.units);
  }
}

TEST(DiscordLimitsTest, AnEmbedCountsItsTitleAndDescription) {
  DiscordEmbed embed;
  embed.Title = "SYSTEM ALERT";
  embed.Description = kSiren + " stuck";
  // Colour and timestamp are filled in to show that they add nothing: the title gives 12, and the
  // description gives 2 for the siren plus 6 for the rest.
  embed.Color = 15158332;
  embed.Timestamp = "2025-01-31T10:04:07Z";
  EXPECT_EQ(EmbedTextLength(embed), 12u + 8u);
}

TEST(DiscordLimitsTest, TextIsCutAtACharacterBoundaryAndEndsInAnEllipsis) {
  struct Case {
    std::string name;
    std::string text;
    size_t max_units;
    std::string cut;
  };
  const std::vector<Case> cases = {
      {"shorter: unchanged", "abc", 5, "abc"},
      {"exactly at the limit: unchanged", "abcde", 5, "abcde"},
      {"one over", "abcdef", 5, "abcd\xE2\x80\xA6"},
      {"room for the ellipsis alone", "abcdef", 1, "\xE2\x80\xA6"},
      {"two-byte letters stay whole", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xE2\x80\xA6"},
      // The siren needs two units; only one is left before the ellipsis.
      {"an astral character at the cut is left out", "ab" + kSiren + "cd", 4, "ab\xE2\x80\xA6"},
      {"an astral character that fits is kept", "ab" + kSiren + "cd", 5, "ab" + kSiren + "\xE2\x80\xA6"},
      {"astral characters exactly at the limit", kSiren + kSiren, 4, kSiren + kSiren},
      {"an invalid byte is one character", "a\xFF" "bcd", 3, "a\xFF\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = CutToUnits(c.text, c.max_units);
    EXPECT_EQ(got, c.cut);
    // The ellipsis takes one unit out of the limit, so "abcdef" cut to 5 keeps four letters.
    // Measuring the result again also catches a table row whose expected text is itself too long.
    EXPECT_LE(Utf16Length(got), c.max_units);
  }
}

}  // namespace
}  // namespace bam
