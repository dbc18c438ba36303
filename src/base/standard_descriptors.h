// The standard descriptors 0, 1 and 2 made safe to write to: one that the
// process was started without is opened on /dev/null, so that no file,
// socket or pipe opened later takes its number and receives what is meant
// for standard output or the log. For the very start of main, before
// anything opens a descriptor; one thread.
#pragma once

#include "base/error.h"

namespace bam {

// Opens /dev/null, for reading and writing, on each of 0, 1 and 2 that is
// not open; the others stay as they are.
// Error: "open /dev/null: <reason>", code kIo.
Error OpenClosedStandardDescriptors();

}  // namespace bam
