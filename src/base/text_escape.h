// Outside text (a webhook's reply, a database server's message, a stored
// value) made safe to put into a log record or an error: control characters
// (C0, DEL and C1), the line and paragraph separators and every byte that is
// not part of well-formed UTF-8 are written as escapes, so one record stays
// one line of valid UTF-8 and no terminal control sequence reaches the
// operator's screen. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bam {

// Appends `c` to *out; a C0 control character or DEL as "\n", "\r", "\t" or
// "\xhh" (two lower-case hex digits), every other byte as it is.
void AppendEscapedControl(char c, std::string* out);

// The length of the well-formed UTF-8 sequence that `text` starts with (1 for
// an ASCII byte), or 0 when its first byte starts none: a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF or a cut
// sequence. 0 for empty text.
size_t Utf8SequenceLength(std::string_view text);

// `text` with every control character escaped as AppendEscapedControl does,
// the C1 controls U+0080 to U+009F and the separators U+2028 and U+2029 as
// "\u0085" (four lower-case hex digits), and every byte that is not part of
// well-formed UTF-8 as "\xhh"; all other text is unchanged byte for byte.
std::string EscapeControls(std::string_view text);

// Appends `text` to *out with only the bytes that are not part of
// well-formed UTF-8 written as "\xhh"; everything else, line feeds and other
// controls included, unchanged.
void AppendValidUtf8(std::string_view text, std::string* out);

}  // namespace bam
