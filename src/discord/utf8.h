// Reading UTF-8 one character at a time, as the webhook's JSON body and
// Discord's limits see it: a well-formed sequence is one character, and each
// byte that begins none stands alone (the body carries it as U+FFFD). Pure.
#pragma once

#include <cstddef>
#include <string_view>

namespace bam {

// The length of the well-formed UTF-8 sequence that starts at `s[i]` (1 for
// ASCII), or 0 when none does: overlong forms, surrogates, code points above
// U+10FFFF, stray continuation bytes and truncated sequences are all
// ill-formed. A caller counts such a byte as one character and resumes at
// the next. `i` must lie inside `s`.
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace bam
