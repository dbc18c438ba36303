#include "base/text_escape.h"

#include <gtest/gtest.h>

namespace bam {
namespace {

using namespace std::string_view_literals;

struct EscapeCase {
  std::string_view in;
  std::string_view out;
};

TEST(EscapeControlsTest, ControlCharactersSeparatorsAndInvalidBytesAreEscaped) {
  const EscapeCase cases[] = {
      {"", ""},
      {"plain text, \"quotes\" and \\ stay", "plain text, \"quotes\" and \\ stay"},
      {"Zelvora \xE2\x9C\x93 \xF0\x9F\x9A\xA8 Gr\xC3\xBC\xC3\x9F", "Zelvora \xE2\x9C\x93 \xF0\x9F\x9A\xA8 Gr\xC3\xBC\xC3\x9F"},
      {"one\ntwo\r\n\tthree", "one\\ntwo\\r\\n\\tthree"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"nul\0bell\a del\x7f us\x1f"sv, "nul\\x00bell\\x07 del\\x7f us\\x1f"},
      // C1 controls (NEL, CSI, the last one) and the line and paragraph
      // separators; their neighbours U+00A0 and U+2027 are printable.
      {"a\xC2\x85" "b\xC2\x9B" "31m\xC2\x9F|\xC2\x80", "a\\u0085b\\u009b31m\\u009f|\\u0080"},
      {"line\xE2\x80\xA8" "para\xE2\x80\xA9" "end", "line\\u2028para\\u2029end"},
      {"nbsp\xC2\xA0 dot\xE2\x80\xA7", "nbsp\xC2\xA0 dot\xE2\x80\xA7"},
      // Bytes that are no UTF-8 (a stray continuation, bytes never used, a
      // sequence cut short, an overlong form, a surrogate, past U+10FFFF)
      // are escaped one by one, and what follows them is read afresh.
      {"\x80\xff", "\\x80\\xff"},
      {"cut \xE2\x9C", "cut \\xe2\\x9c"},
      {"cut \xE2\x9C" "after \xC3\xBC", "cut \\xe2\\x9cafter \xC3\xBC"},
      {"\xC0\xAF \xE0\x80\xAF", "\\xc0\\xaf \\xe0\\x80\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF4\x90\x80\x80 \xF4\x8F\xBF\xBF", "\\xf4\\x90\\x80\\x80 \xF4\x8F\xBF\xBF"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(EscapeControls(c.in), c.out);
  }
}

TEST(AppendValidUtf8Test, OnlyBytesThatAreNoUtf8AreEscaped) {
  const EscapeCase cases[] = {
      {"", ""},
      {"[CHECK] \xE2\x9C\x93 line\nnext\ttab \x1b \xC2\x85 \xE2\x80\xA8", "[CHECK] \xE2\x9C\x93 line\nnext\ttab \x1b \xC2\x85 \xE2\x80\xA8"},
      {"name=\xFF\xC3 end\n", "name=\\xff\\xc3 end\n"},
      {"\xE2\x9C", "\\xe2\\x9c"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out = "kept ";
    AppendValidUtf8(c.in, &out);
    EXPECT_EQ(out, "kept " + std::string(c.out));
  }
}

}  // namespace
}  // namespace bam
