// A logger whose records stay in memory, in an anonymous memfd (no file on
// any file system), to be read back afterwards: for code that shows the
// records of another part of the service in a form of its own. The logger
// is as thread-safe as any; the reads may run while it writes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "base/zone.h"

namespace bam {

class MemoryLog {
 public:
  // Records are stamped by `clock` in `zone`, which must outlive the log.
  MemoryLog(Clock& clock, const Zone& zone);
  ~MemoryLog();
  MemoryLog(const MemoryLog&) = delete;
  MemoryLog& operator=(const MemoryLog&) = delete;

  // False when the system refused the memfd; the logger then keeps nothing.
  bool ok() const { return fd_ >= 0; }
  Logger& logger() { return *logger_; }
  // Everything written so far, stamps included.
  std::string Text() const;
  // The messages written so far, one entry per record (SplitLogRecords).
  std::vector<std::string> Messages() const;

 private:
  int fd_;
  std::unique_ptr<Logger> logger_;
};

// Splits a log text into the messages of its records: the "YYYY/MM/DD
// HH:MM:SS " stamp and the final line feed removed, continuation lines kept
// with their record.
std::vector<std::string> SplitLogRecords(const std::string& text);

}  // namespace bam
