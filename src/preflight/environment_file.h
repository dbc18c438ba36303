// An environment file as systemd's EnvironmentFile= reads it, for the check
// command of one instance, which must see the variables its unit hands the
// service: one NAME=value a line, blank lines and lines beginning with # or
// ; skipped, blanks around the name and the value dropped, a value in
// double or single quotes taken without them (inside double quotes a
// backslash takes the next character as it is). Pure but for the file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bam {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of the file's text. Error: "line N: <why>" for a line that is
// no assignment of a variable name.
Error ParseEnvironmentFile(const std::string& text, EnvironmentEntries* out);

// Reads and parses the file at `path`. Errors: the file system's ("open
// <path>: ..."), or "<path>: line N: ...".
Error ReadEnvironmentFile(const std::string& path, EnvironmentEntries* out);

}  // namespace bam
