// Outside text (a webhook's reply, a database server's message, a stored
// value) made safe to put into a log record or an error: its control
// characters are written as escapes, so one record stays one line and no
// terminal control sequence reaches the operator's screen.
#pragma once

#include <string>
#include <string_view>

namespace bam {

// Appends `c` to *out; a control character (C0 or DEL) as "\n", "\r", "\t"
// or "\xhh" (two lower-case hex digits), every other byte as it is.
void AppendEscapedControl(char c, std::string* out);

// `text` with every control character escaped as AppendEscapedControl does;
// printable text, UTF-8 included, is unchanged byte for byte.
std::string EscapeControls(std::string_view text);

}  // namespace bam
