// Replacing a file so that no reader ever sees it half written: the content
// goes into a temporary file in the same folder, which is then renamed over
// the target. A reader sees the old file or the new one, never a part.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace bam {

// Writes `content` to `path` as above, the new file with `mode` whatever the
// process's umask. The temporary file is named after the target with a
// leading dot and a ".tmp" ending, so a reader that looks for "*.prom" or
// the like never picks it up; it is removed again on every failure.
// Errors (kIo): "open <temporary>: <reason>", "write <temporary>: ...",
// "rename <path>: ...".
Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace bam
