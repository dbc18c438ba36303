// A Logger whose records land in memory (a memfd), for tests that check the
// exact log of a piece of code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "support/named_zone.h"

namespace bam::testing {

class LogCapture {
 public:
  // Records are stamped by `clock` (the system clock when omitted) in
  // `zone` (UTC when omitted).
  explicit LogCapture(Clock& clock = SystemClock(), const Zone& zone = UtcZone());
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& logger() { return *logger_; }
  // Everything written so far, stamps included.
  std::string Text() const;
  // The messages written so far, stamps and final line feeds removed, one
  // entry per record. A record that spans several lines stays one entry.
  std::vector<std::string> Messages() const;

 private:
  int fd_;
  std::unique_ptr<Logger> logger_;
};

}  // namespace bam::testing
