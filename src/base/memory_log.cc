/*
 * A Logger writes into an anonymous memory file, which Text reads back whole and SplitLogRecords
 * cuts into messages wherever a line begins with a stamp.
 */
#include "base/memory_log.h"

#include <sys/mman.h>
#include <unistd.h>

namespace bam {

MemoryLog::MemoryLog(Clock& clock, const Zone& zone)
    : fd_(::memfd_create("log", MFD_CLOEXEC)), logger_(std::make_unique<Logger>(fd_, clock, zone)) {}

MemoryLog::~MemoryLog() {
  logger_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::string MemoryLog::Text() const {
  std::string text;
  if (fd_ < 0) return text;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's alone, which is where the logger's
    // next write lands.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

std::vector<std::string> MemoryLog::Messages() const { return SplitLogRecords(Text()); }

std::vector<std::string> SplitLogRecords(const std::string& text) {
  auto is_stamp = [](const std::string& line) {
    // A stamp such as "2025/01/31 10:04:00 " is 20 characters, so the message starts at index 20.
    // Only the separators are checked, not the digits.
    return line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
           line[16] == ':' && line[19] == ' ';
  };
  std::vector<std::string> messages;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (is_stamp(line)) {
      messages.push_back(line.substr(20));
    } else if (messages.empty()) {
      messages.push_back(line);
    } else {
      messages.back() += "\n" + line;
    }
  }
  return messages;
}

}  // namespace bam
