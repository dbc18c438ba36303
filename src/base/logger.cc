#include "base/logger.h"

#include <unistd.h>

#include <cerrno>

#include "base/text_escape.h"

namespace bam {

std::string Logger::FormatRecord(WallTime when, const Zone& zone, std::string_view message) {
  const WallDigits local = zone.Calendar(when);
  std::string record = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.year, local.month, local.day,
                                   local.hour, local.minute, local.second);
  // A record is the unit the journal reads: it must be valid UTF-8 whatever
  // a caller let through, or it shows as a blob.
  AppendValidUtf8(message, &record);
  if (message.empty() || message.back() != '\n') record.push_back('\n');
  return record;
}

void Logger::Log(std::string_view message) {
  // Stamped under the lock, so records appear in the order of their stamps.
  std::lock_guard<std::mutex> hold(mu_);
  const std::string record = FormatRecord(clock_.Now(), zone_, message);
  const char* data = record.data();
  size_t left = record.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void Logger::Fatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

Logger& ServiceLogger() {
  static Logger logger(STDERR_FILENO, SystemClock(), ProcessZone());
  return logger;
}

}  // namespace bam
