/*
 * Turns the build's BAM_VERSION macro into the constant other code reads.
 */
#include "base/version.h"

namespace bam {

const std::string_view kProjectVersion = BAM_VERSION;

}  // namespace bam
