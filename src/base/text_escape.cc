#include "base/text_escape.h"

namespace bam {

void AppendEscapedControl(char c, std::string* out) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte != 0x7f) {
    *out += c;
    return;
  }
  switch (c) {
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      *out += "\\x";
      *out += kHex[byte >> 4];
      *out += kHex[byte & 0xf];
    }
  }
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) AppendEscapedControl(c, &out);
  return out;
}

}  // namespace bam
