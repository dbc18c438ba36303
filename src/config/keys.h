// The configuration keys as the subsystems declare them. Each settings
// section lists its keys beside its record, one row a key: its name in the
// file, the field it sets (whose type is the key's type and whose initial
// value is its default) and what it means. The decoder reads by these rows
// alone, and a test holds the documents (README, manual page, example file)
// against them, so a key is declared once. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bam {

// The kinds of value a key takes, as the file writes them: any scalar as
// text, a YAML integer, a YAML boolean, a duration such as 30s or 15m0s.
enum class KeyType { kText, kInteger, kBool, kDuration };

// One value of a key.
using KeyValue = std::variant<std::string, int64_t, bool, std::chrono::seconds>;

// Why a text key's value is refused ("it is not one of off, edit, post"), or
// none when it is taken.
using TextCheck = std::optional<std::string> (*)(std::string_view text);

// One key of the settings record S.
template <class S>
struct SettingKey {
  std::string_view name;  // "webhook_url"
  std::variant<std::string S::*, int64_t S::*, bool S::*, std::chrono::seconds S::*> field;
  std::string_view meaning;  // what it means, as the README's key table says it
  std::chrono::seconds least{0};  // a duration's smallest value
  TextCheck check = nullptr;      // a text's form, where it has one
};

// A key of the whole configuration, as the decoder and the documents see it.
struct KeySpec {
  std::string section;  // "discord"
  std::string name;     // "webhook_url"
  KeyType type = KeyType::kText;
  std::chrono::seconds least{0};
  std::string_view meaning;
  TextCheck check = nullptr;

  // "discord.webhook_url"
  std::string dotted() const { return section + "." + name; }
};

// How the documents write a key's value: "empty" for an empty text, else
// the text itself; "true" or "false"; the integer in decimal; a duration as
// the log writes it ("15m0s").
std::string KeyValueText(const KeyValue& value);

}  // namespace bam
