// The error of a failed file operation, worded as the system's file errors
// are shown everywhere in the service: "open config.yaml: no such file or
// directory" (code kIo).
#pragma once

#include <string_view>

#include "base/error.h"

namespace bam {

// "<operation> <path>: <reason>", the system's reason for `error` (an errno
// value) in lower case.
Error FileError(std::string_view operation, std::string_view path, int error);

}  // namespace bam
