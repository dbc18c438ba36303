// A Logger whose records land in memory (the service's MemoryLog), for tests
// that check the exact log of a piece of code.
#pragma once

#include <string>
#include <vector>

#include "base/memory_log.h"
#include "support/named_zone.h"

namespace bam::testing {

class LogCapture {
 public:
  // Records are stamped by `clock` (the system clock when omitted) in
  // `zone` (UTC when omitted).
  explicit LogCapture(Clock& clock = SystemClock(), const Zone& zone = UtcZone());
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& logger() { return log_.logger(); }
  // Everything written so far, stamps included.
  std::string Text() const { return log_.Text(); }
  // The messages written so far, stamps and final line feeds removed, one
  // entry per record. A record that spans several lines stays one entry.
  std::vector<std::string> Messages() const { return log_.Messages(); }

 private:
  MemoryLog log_;
};

}  // namespace bam::testing
