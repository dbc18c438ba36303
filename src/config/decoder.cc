// DecodeKeys: the YAML node tree of the first document, read by the table
// of keys. Value faults are collected over the whole document and reported
// together; values are handed back only when there are none.
#include "config/decoder.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/duration_format.h"
#include "config/error_text.h"
#include "config/scalar.h"
#include "config/yaml.h"

namespace bam {
namespace {

struct Fault {
  int line;
  std::string text;
};
using Faults = std::vector<Fault>;

std::string TypeOf(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::kSequence:
      return "!!seq";
    case YamlNode::Kind::kMapping:
      return "!!map";
    default:
      return ErrorText(ScalarTag(node.tag, node.value, node.plain));
  }
}

bool IsNull(const YamlNode& node) {
  return node.kind == YamlNode::Kind::kScalar && ScalarTag(node.tag, node.value, node.plain) == "!!null";
}

// A text from any scalar as written.
std::optional<KeyValue> DecodeText(const YamlNode& at, const YamlNode& node, Faults* faults) {
  if (node.kind != YamlNode::Kind::kScalar) {
    faults->push_back({at.line, fmt::format("cannot unmarshal {} into string", TypeOf(node))});
    return std::nullopt;
  }
  return node.value;
}

// An integer, or the whole part of a number with a fraction.
std::optional<KeyValue> DecodeInt(const YamlNode& at, const YamlNode& node, Faults* faults) {
  if (node.kind != YamlNode::Kind::kScalar) {
    faults->push_back({at.line, fmt::format("cannot unmarshal {} into int64", TypeOf(node))});
    return std::nullopt;
  }
  std::string tag = ScalarTag(node.tag, node.value, node.plain);
  std::optional<int64_t> value;
  if (tag == "!!int") value = YamlIntValue(node.value);
  if (tag == "!!float") value = YamlFloatWholePart(node.value);
  if (!value) {
    faults->push_back(
        {at.line, fmt::format("cannot unmarshal {} `{}` into int64", ErrorText(tag), ErrorText(node.value))});
    return std::nullopt;
  }
  return *value;
}

// A YAML boolean (true, True, TRUE, false, False, FALSE). A quoted "true"
// is text, not a boolean.
std::optional<KeyValue> DecodeBool(const YamlNode& at, const YamlNode& node, Faults* faults) {
  if (node.kind != YamlNode::Kind::kScalar) {
    faults->push_back({at.line, fmt::format("cannot unmarshal {} into bool", TypeOf(node))});
    return std::nullopt;
  }
  const std::string tag = ScalarTag(node.tag, node.value, node.plain);
  if (tag != "!!bool") {
    faults->push_back(
        {at.line, fmt::format("cannot unmarshal {} `{}` into bool", ErrorText(tag), ErrorText(node.value))});
    return std::nullopt;
  }
  return node.value == "true" || node.value == "True" || node.value == "TRUE";
}

// A duration written as the log writes them ("15m0s", "30s"), in whole
// seconds, at least `least`.
std::optional<KeyValue> DecodeDuration(const YamlNode& at, const YamlNode& node, std::chrono::seconds least,
                                       Faults* faults) {
  if (node.kind != YamlNode::Kind::kScalar) {
    faults->push_back({at.line, fmt::format("cannot unmarshal {} into duration", TypeOf(node))});
    return std::nullopt;
  }
  const std::string tag = ScalarTag(node.tag, node.value, node.plain);
  // A bare 0 is read as YAML's integer; any other number needs its unit.
  const std::optional<std::chrono::nanoseconds> value =
      tag == "!!str" || tag == "!!int" ? ParseDuration(node.value) : std::optional<std::chrono::nanoseconds>();
  if (!value) {
    faults->push_back({at.line, fmt::format("cannot unmarshal {} `{}` into duration (write it like 30s or 15m0s)",
                                            ErrorText(tag), ErrorText(node.value))});
    return std::nullopt;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*value);
  if (seconds != *value || seconds < least) {
    faults->push_back({at.line, fmt::format("duration `{}` must be whole seconds, at least {}", ErrorText(node.value),
                                            FormatDuration(least))});
    return std::nullopt;
  }
  return seconds;
}

// The value of `at` for `key`; none for null (the key sets nothing) or a fault.
std::optional<KeyValue> DecodeValue(const YamlNode& at, const KeySpec& key, Faults* faults) {
  const YamlNode& node = at.resolved();
  if (IsNull(node)) return std::nullopt;
  switch (key.type) {
    case KeyType::kText: {
      std::optional<KeyValue> text = DecodeText(at, node, faults);
      if (!text || key.check == nullptr) return text;
      if (const std::optional<std::string> why = key.check(std::get<std::string>(*text))) {
        faults->push_back({at.line, fmt::format("{}: `{}` {}", key.dotted(), ErrorText(node.value), *why)});
        return std::nullopt;
      }
      return text;
    }
    case KeyType::kInteger:
      return DecodeInt(at, node, faults);
    case KeyType::kBool:
      return DecodeBool(at, node, faults);
    case KeyType::kDuration:
      return DecodeDuration(at, node, key.least, faults);
  }
  return std::nullopt;
}

// `key` as the list of unknown keys names it: a plain name as it is, under
// its section, else by its line.
std::string UnknownKey(std::string_view section, const YamlNode& at, std::string_view key) {
  const bool plain = !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
  if (!plain) return fmt::format("on line {}", at.line);
  return section.empty() ? std::string(key) : fmt::format("{}.{}", section, key);
}

// Calls `take(key, key_node, value)` for every pair of `mapping` with a
// scalar key.
// A key met before is reported and its value left alone: the mapping is
// faulty anyway, and so aliases cannot make the same value be decoded over
// and over. Keys that are collections name no setting and are skipped; the
// merge key "<<" is not expanded but is a key like any other.
template <typename Take>
void ForEachPair(const YamlNode& mapping, Faults* faults, Take take) {
  std::unordered_map<std::string_view, int> first_lines;
  for (size_t i = 0; i + 1 < mapping.items.size(); i += 2) {
    const YamlNode& at = *mapping.items[i];
    const YamlNode& key = at.resolved();
    if (key.kind != YamlNode::Kind::kScalar) continue;
    auto [first, fresh] = first_lines.emplace(key.value, at.line);
    if (!fresh) {
      faults->push_back(
          {at.line, fmt::format("mapping key \"{}\" already defined at line {}", ErrorText(key.value), first->second)});
      continue;
    }
    take(key.value, at, *mapping.items[i + 1]);
  }
}

// The mapping that the section key `name` holds; none when it is null (the
// section stays as it is) or not a mapping (a fault). The value itself is
// not shown: a misplaced webhook URL must not reach the log.
const YamlNode* SectionMapping(const YamlNode& at, std::string_view name, Faults* faults) {
  const YamlNode& node = at.resolved();
  if (node.kind == YamlNode::Kind::kMapping) return &node;
  if (IsNull(node)) return nullptr;
  faults->push_back({at.line, fmt::format("cannot unmarshal {} into section \"{}\"", TypeOf(node), name)});
  return nullptr;
}

// What the decoder is after: the table's keys by section, each with its
// place in the table.
using SectionKeys = std::map<std::string, std::map<std::string, size_t>, std::less<>>;

// One section's keys into `values`; the keys it does not know into `unknown`.
void DecodeSection(const YamlNode& at, std::string_view name, const std::map<std::string, size_t>& section_keys,
                   std::span<const KeySpec> keys, std::vector<DecodedValue>* values,
                   std::vector<std::string>* unknown, Faults* faults) {
  const YamlNode* mapping = SectionMapping(at, name, faults);
  if (mapping == nullptr) return;
  ForEachPair(*mapping, faults, [&](std::string_view key, const YamlNode& key_at, const YamlNode& value) {
    const auto found = section_keys.find(std::string(key));
    if (found == section_keys.end()) {
      unknown->push_back(UnknownKey(name, key_at, key));
      return;
    }
    if (std::optional<KeyValue> decoded = DecodeValue(value, keys[found->second], faults)) {
      values->push_back({found->second, std::move(*decoded)});
    }
  });
}

// A null document sets nothing, like an empty one.
void DecodeTop(const YamlNode& at, std::span<const KeySpec> keys, std::vector<DecodedValue>* values,
               std::vector<std::string>* unknown, Faults* faults) {
  const YamlNode& root = at.resolved();
  if (IsNull(root)) return;
  if (root.kind != YamlNode::Kind::kMapping) {
    faults->push_back({root.line, fmt::format("cannot unmarshal {} into the top-level mapping", TypeOf(root))});
    return;
  }
  SectionKeys sections;
  for (size_t i = 0; i < keys.size(); ++i) sections[keys[i].section][keys[i].name] = i;
  ForEachPair(root, faults, [&](std::string_view key, const YamlNode& key_at, const YamlNode& value) {
    const auto section = sections.find(key);
    if (section == sections.end()) {
      unknown->push_back(UnknownKey("", key_at, key));
      return;
    }
    DecodeSection(value, key, section->second, keys, values, unknown, faults);
  });
}

Error UnmarshalErrors(Faults* faults) {
  std::stable_sort(faults->begin(), faults->end(), [](const Fault& a, const Fault& b) { return a.line < b.line; });
  std::string message = "yaml: unmarshal errors:";
  for (const Fault& fault : *faults) message += fmt::format("\n  line {}: {}", fault.line, fault.text);
  return Error::New(std::move(message), ErrorCode::kInvalidArgument);
}

}  // namespace

Error DecodeKeys(std::string_view content, std::span<const KeySpec> keys, std::vector<DecodedValue>* values,
                 std::vector<std::string>* unknown) {
  YamlDocument doc;
  if (Error error = ParseFirstYamlDocument(content, &doc)) return error;
  if (doc.root == nullptr) return Error();
  std::vector<DecodedValue> decoded;
  std::vector<std::string> unknown_keys;
  Faults faults;
  DecodeTop(*doc.root, keys, &decoded, &unknown_keys, &faults);
  if (!faults.empty()) return UnmarshalErrors(&faults);
  values->insert(values->end(), std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
  if (unknown != nullptr) unknown->insert(unknown->end(), unknown_keys.begin(), unknown_keys.end());
  return Error();
}

}  // namespace bam
