#include "support/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace bam::testing {

LogCapture::LogCapture(Clock& clock) : fd_(::memfd_create("log", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  logger_ = std::make_unique<Logger>(fd_, clock);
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

std::vector<std::string> LogCapture::Messages() const {
  // A record starts with "YYYY/MM/DD HH:MM:SS "; a line that does not is a
  // continuation of the record before it.
  auto is_stamp = [](const std::string& line) {
    return line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
           line[16] == ':' && line[19] == ' ';
  };
  std::vector<std::string> messages;
  const std::string text = Text();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (is_stamp(line) || messages.empty()) {
      messages.push_back(is_stamp(line) ? line.substr(20) : line);
    } else {
      messages.back() += "\n" + line;
    }
  }
  return messages;
}

}  // namespace bam::testing
