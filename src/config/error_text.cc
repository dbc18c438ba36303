/*
 * Picks the cut on the raw bytes first and escapes afterwards, so an escape is never split.
 */
#include "config/error_text.h"

#include <algorithm>

#include <fmt/format.h>

namespace bam {

std::string ErrorText(std::string_view text) {
  constexpr size_t kShownBytes = 40;
  // If bytes 39 and 40 form one character, the cut moves back to 39. Escapes don't count: 40
  // newlines print as 80 characters.
  size_t end = std::min(text.size(), kShownBytes);
  while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out;
  for (char c : text.substr(0, end)) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out.append(1, '\\').append(1, c);
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  if (end < text.size()) out += "...";
  return out;
}

}  // namespace bam
