/*
 * Runs a table of inputs through ErrorText and compares the exact output. Newline and tab get
 * short escapes, other control bytes become hex (0x0d gives \x0d), and quotes and backslashes gain
 * a backslash. The limit counts bytes: 40 stay whole, 41 become 40 plus "...".
 */
#include "config/error_text.h"

#include <gtest/gtest.h>

namespace bam {
namespace {

TEST(ErrorTextTest, EscapesAndCuts) {
  struct Case {
    std::string_view text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain 3306", "plain 3306"},
      {"a\nb\tc\rd", "a\\nb\\tc\\x0dd"},
      {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
      {"\x7f\x1b", "\\x7f\\x1b"},
      {"0123456789012345678901234567890123456789", "0123456789012345678901234567890123456789"},
      {"01234567890123456789012345678901234567890", "0123456789012345678901234567890123456789..."},
      // A two-byte character across the cut is left out whole.
      {"012345678901234567890123456789012345678\xC3\xA9", "012345678901234567890123456789012345678..."},
      {"01234567890123456789012345678901234567\xC3\xA9xyz", "01234567890123456789012345678901234567\xC3\xA9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace bam
