/*
 * Cuts a log text into one message per record, joining lines without a stamp to the record before
 * them.
 */
#include "support/log_records.h"

namespace bam::testing {

std::vector<std::string> SplitRecords(const std::string& text) {
  // The size test guards the indexing; only the separators are compared, not the digits.
  auto is_stamp = [](const std::string& line) {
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
      // Text before any stamp starts a message of its own.
      messages.push_back(line);
    } else {
      messages.back() += "\n" + line;
    }
  }
  return messages;
}

}  // namespace bam::testing
