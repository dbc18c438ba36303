/*
 * Prints one finding, its mark padded to four columns so steps align.
 */
#include "preflight/report.h"

#include <fmt/format.h>

namespace bam {

void Report::Line(std::string_view mark, std::string_view step, std::string_view text) {
  fmt::print(out_, "{:<4} {}: {}\n", mark, step, text);
  std::fflush(out_);
}

}  // namespace bam
