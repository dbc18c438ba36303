#include "base/text_escape.h"

#include <gtest/gtest.h>

namespace bam {
namespace {

struct EscapeCase {
  std::string_view in;
  std::string_view out;
};

TEST(EscapeControlsTest, ControlCharactersOnlyAreEscaped) {
  using namespace std::string_view_literals;
  const EscapeCase cases[] = {
      {"", ""},
      {"plain text, \"quotes\" and \\ stay", "plain text, \"quotes\" and \\ stay"},
      {"Zelvora \xE2\x9C\x93 \xF0\x9F\x9A\xA8 Gr\xC3\xBC\xC3\x9F", "Zelvora \xE2\x9C\x93 \xF0\x9F\x9A\xA8 Gr\xC3\xBC\xC3\x9F"},
      {"one\ntwo\r\n\tthree", "one\\ntwo\\r\\n\\tthree"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"nul\0bell\a del\x7f us\x1f"sv, "nul\\x00bell\\x07 del\\x7f us\\x1f"},
      // Bytes of 0x80 and above are no control characters here: UTF-8 (or
      // whatever else) passes unchanged.
      {"\x80\xff", "\x80\xff"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(EscapeControls(c.in), c.out);
  }
}

}  // namespace
}  // namespace bam
