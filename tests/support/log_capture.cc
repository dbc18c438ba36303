#include "support/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "support/log_records.h"

namespace bam::testing {

LogCapture::LogCapture(Clock& clock, const Zone& zone) : fd_(::memfd_create("log", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  logger_ = std::make_unique<Logger>(fd_, clock, zone);
}

LogCapture::~LogCapture() {
  logger_.reset();
  ::close(fd_);
}

std::string LogCapture::Text() const {
  std::string text;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

std::vector<std::string> LogCapture::Messages() const { return SplitRecords(Text()); }

}  // namespace bam::testing
