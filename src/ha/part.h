// An instance's part in one check that several instances share, and its
// text for the status line.
#pragma once

#include <string_view>

namespace bam {

enum class HaPart {
  kRan,        // took `run` at once and ran it
  kTookOver,   // waited for another instance's `run`, then ran it
  kSkipped,    // another instance completed it
  kGaveUp,     // the running instance held `run` past the wait
  kStopped,    // the stop came while waiting for another instance
  kUnguarded,  // ran without a lock
};

// "ran", "took over", "skipped", "gave up waiting", "not run, stopping", "ran unguarded".
std::string_view HaPartText(HaPart part);

}  // namespace bam
