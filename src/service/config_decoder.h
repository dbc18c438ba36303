// The configuration file's decoder: YAML text into a Config, with every
// value fault named by its line.
#pragma once

#include <string_view>

#include "base/error.h"
#include "service/config.h"

namespace bam {

// Decodes the first YAML document of `content` into `out` in place: settings
// the document gives replace those in `out`, the others stay. Errors carry
// no prefix and code kInvalidArgument: the YAML reader's syntax error alone
// ("yaml: line 3: did not find expected key"), or every value fault, one per
// line, each naming its line ("yaml: unmarshal errors:\n  line 5: ...").
// On error `out` is left unchanged.
Error DecodeConfig(std::string_view content, Config* out);

}  // namespace bam
