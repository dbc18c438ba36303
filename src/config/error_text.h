// Texts from the configuration file made fit for one line of an error
// message: control characters, quotes and backslashes escaped, and long
// texts cut short, so that a fault list keeps one fault per line.
#pragma once

#include <string>
#include <string_view>

namespace bam {

// `text` escaped, and cut after 40 bytes (at a character boundary) with
// "..." appended.
std::string ErrorText(std::string_view text);

}  // namespace bam
