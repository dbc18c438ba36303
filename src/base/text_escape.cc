/*
 * EscapeControls and AppendValidUtf8 both walk the text one UTF-8 sequence at a time, led by
 * Utf8SequenceLength. A length of 0 turns exactly one byte into an escape and the walk resumes at
 * the next, so a damaged sequence does not swallow the text after it. EscapeControls also decodes
 * longer sequences to find the code points it must escape, while AppendValidUtf8 leaves controls
 * alone.
 */
#include "base/text_escape.h"

namespace bam {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(unsigned char byte, std::string* out) {
  *out += "\\x";
  *out += kHex[byte >> 4];
  *out += kHex[byte & 0xf];
}

// The code point of a well-formed sequence of `length` bytes.
char32_t Decode(std::string_view sequence, size_t length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(sequence[k]); };
  if (length == 1) return byte(0);
  // Indexed by length: leads of 2, 3 and 4 byte sequences carry 5, 4 and 3 bits of the code point.
  // For e2 80 a8 the code grows from 0x2 to 0x80 to 0x2028.
  static constexpr unsigned char kLeadBits[] = {0, 0, 0x1f, 0x0f, 0x07};
  char32_t code = byte(0) & kLeadBits[length];
  for (size_t k = 1; k < length; ++k) code = (code << 6) | (byte(k) & 0x3f);
  return code;
}

// C1 controls, which some terminals act on, and the separators that split a
// record in some viewers.
bool IsEscapedCodePoint(char32_t code) { return (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029; }

void AppendCodePointEscape(char32_t code, std::string* out) {
  *out += "\\u";
  // Four digits are enough, as the code points escaped here end at U+2029. U+0085 gives 0, 0, 8,
  // 5.
  for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(code >> shift) & 0xf];
}

}  // namespace

void AppendEscapedControl(char c, std::string* out) {
  // Where char is signed, bytes from 0x80 up would be negative and be taken for controls below.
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
    default:
      AppendHexByte(byte, out);
  }
}

size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // The well-formed ranges of the second byte narrow for the leads that
  // would otherwise allow overlong forms, surrogates or values past U+10FFFF.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // Examples of what the narrowed ranges refuse: e0 80 80 is an overlong zero, ed a0 80 the
    // surrogate U+D800, and f4 90 80 80 would be U+110000.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // A continuation byte cannot lead, c0 and c1 could only begin overlong forms, and nothing
    // valid starts with f5 or above.
    return 0;
  }
  // The size is tested first, so a cut sequence is never read past its end.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
  }
  return length;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      AppendHexByte(static_cast<unsigned char>(text[0]), &out);
      text.remove_prefix(1);
      continue;
    }
    if (length == 1) {
      AppendEscapedControl(text[0], &out);
    } else if (const char32_t code = Decode(text, length); IsEscapedCodePoint(code)) {
      AppendCodePointEscape(code, &out);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

void AppendValidUtf8(std::string_view text, std::string* out) {
  // Well-formed runs are appended whole: most records are nothing else.
  size_t run = 0;
  while (run < text.size()) {
    const size_t length = Utf8SequenceLength(text.substr(run));
    if (length != 0) {
      run += length;
      continue;
    }
    // In "ab", 0xff, "cd" the run stops at 2: "ab" and the escape are appended, and the walk
    // starts again at "cd".
    out->append(text.substr(0, run));
    AppendHexByte(static_cast<unsigned char>(text[run]), out);
    text.remove_prefix(run + 1);
    run = 0;
  }
  out->append(text);
}

}  // namespace bam
