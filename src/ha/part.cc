/*
 * Maps a part to a string literal, so the returned view never dangles.
 */
#include "ha/part.h"

namespace bam {

std::string_view HaPartText(HaPart part) {
  switch (part) {
    case HaPart::kRan:
      return "ran";
    case HaPart::kTookOver:
      return "took over";
    case HaPart::kSkipped:
      return "skipped";
    case HaPart::kGaveUp:
      return "gave up waiting";
    case HaPart::kStopped:
      return "not run, stopping";
    case HaPart::kUnguarded:
      return "ran unguarded";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

}  // namespace bam
