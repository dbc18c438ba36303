#include "config/keys.h"

#include "base/duration_format.h"

namespace bam {

// Tries the alternatives in turn; the closing std::get assumes a duration and would throw for any
// alternative added to KeyValue without a branch.
std::string KeyValueText(const KeyValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return text->empty() ? "empty" : *text;
  if (const auto* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  return FormatDuration(std::get<std::chrono::seconds>(value));
}

}  // namespace bam
