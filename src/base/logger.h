// The line logger. A record is the local date and time ("2025/01/31 10:04:00"),
// a blank and the message, with a line feed appended unless the message ends
// in one; a byte of the message that is not part of well-formed UTF-8 is
// written as "\xhh", so every record is valid UTF-8. Each record goes out in
// one write(2) under the logger's lock, so the records of concurrent threads
// never mix. The process-wide logger writes to standard error; tests make
// their own on any file descriptor.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/zone.h"

namespace bam {

class Logger {
 public:
  // Writes to `fd` (not owned), stamping records with `clock`'s wall time
  // read in `zone`; both must outlive the logger.
  Logger(int fd, Clock& clock, const Zone& zone) : fd_(fd), clock_(clock), zone_(zone) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one record. Write errors are ignored: there is nowhere to report them.
  void Log(std::string_view message);

  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes one record, then ends the process at once with status 1, running
  // no clean-up (no atexit handlers, no destructors, no stdio flush).
  [[noreturn]] void Fatal(std::string_view message);

  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Fatal(fmt::format(format, std::forward<Args>(args)...));
  }

  // The record for `message` stamped at `when` in `zone`, as Log writes it.
  static std::string FormatRecord(WallTime when, const Zone& zone, std::string_view message);

 private:
  int fd_;
  Clock& clock_;
  const Zone& zone_;
  std::mutex mu_;
};

// The process-wide logger on standard error with the system clock, stamped
// in the process's local zone.
Logger& ServiceLogger();

}  // namespace bam
