// The JSON form of a webhook message: one compact object, keys in the order of
// the records' fields, empty fields left out. Strings are escaped the way the
// webhook's reference clients do it (<, >, &, U+2028, U+2029 and every byte of
// invalid UTF-8 escaped, other non-ASCII sent as UTF-8). No Debian JSON
// library escapes this way, so this small writer is our own. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "discord/message.h"

namespace bam {

// The request body for `message`. Cannot fail: the records hold only texts
// and integers.
std::string MarshalDiscordMessage(const DiscordMessage& message);

// Appends `text` to `out` as a JSON string, quotation marks included.
void AppendJsonString(std::string* out, std::string_view text);

}  // namespace bam
