// Feeds arbitrary bytes to DecodeConfig. Every input must end in a clean
// result or a clean error: no crash, hang or runaway memory, an error that
// leaves the record untouched, and error texts with one fault per line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/config.h"

namespace {

// Every text field set, so that a decoding that touched the record shows.
bam::Config filled() {
  const bam::KeyTable<bam::Config>& table = bam::ConfigKeys();
  bam::Config c;
  for (size_t i = 0; i < table.keys().size(); ++i) {
    if (std::holds_alternative<std::string>(table.Get(c, i))) table.Set(&c, i, table.keys()[i].dotted());
  }
  return c;
}

bool same(const bam::Config& a, const bam::Config& b) {
  const bam::KeyTable<bam::Config>& table = bam::ConfigKeys();
  for (size_t i = 0; i < table.keys().size(); ++i) {
    if (table.Get(a, i) != table.Get(b, i)) return false;
  }
  return true;
}

// A syntax error is one line; a list of value faults is its heading, then
// one line per fault.
bool WellFormed(std::string_view message) {
  constexpr std::string_view kFaultList = "yaml: unmarshal errors:";
  size_t end = message.find('\n');
  if (end == std::string_view::npos) return message.starts_with("yaml: ") && message != kFaultList;
  if (message.substr(0, end) != kFaultList) return false;
  while (end != std::string_view::npos) {
    message.remove_prefix(end + 1);
    if (!message.starts_with("  line ")) return false;
    end = message.find('\n');
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  bam::Config out = filled();
  bam::Error error = bam::DecodeConfig(content, &out);
  if (error && (!same(out, filled()) || !WellFormed(error.message()))) std::abort();
  return 0;
}
