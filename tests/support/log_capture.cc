/*
 * Opens the in-memory log and throws if it could not be created.
 */
#include "support/log_capture.h"

#include <stdexcept>

namespace bam::testing {

LogCapture::LogCapture(Clock& clock, const Zone& zone) : log_(clock, zone) {
  if (!log_.ok()) throw std::runtime_error("memfd_create failed");
}

}  // namespace bam::testing
