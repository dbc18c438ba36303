// DecodeConfig: the YAML node tree of the first document into `Config`.
// Value faults are collected over the whole document and reported together;
// `out` is written only when there are none.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "service/config.h"
#include "service/config_error_text.h"
#include "service/config_scalar.h"
#include "service/config_yaml.h"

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

// Takes a text from any scalar as written; null leaves `field` as it is.
void DecodeText(const YamlNode& at, std::string* field, Faults* faults) {
  const YamlNode& node = at.resolved();
  if (IsNull(node)) return;
  if (node.kind != YamlNode::Kind::kScalar) {
    faults->push_back({at.line, fmt::format("cannot unmarshal {} into string", TypeOf(node))});
    return;
  }
  *field = node.value;
}

// Takes an integer, or the whole part of a number with a fraction; null
// leaves `field` as it is.
void DecodePort(const YamlNode& at, int64_t* field, Faults* faults) {
  const YamlNode& node = at.resolved();
  if (IsNull(node)) return;
  if (node.kind != YamlNode::Kind::kScalar) {
    faults->push_back({at.line, fmt::format("cannot unmarshal {} into int64", TypeOf(node))});
    return;
  }
  std::string tag = ScalarTag(node.tag, node.value, node.plain);
  std::optional<int64_t> value;
  if (tag == "!!int") value = YamlIntValue(node.value);
  if (tag == "!!float") value = YamlFloatWholePart(node.value);
  if (!value) {
    faults->push_back(
        {at.line, fmt::format("cannot unmarshal {} `{}` into int64", ErrorText(tag), ErrorText(node.value))});
    return;
  }
  *field = *value;
}

// Calls `take(key, value)` for every pair of `mapping` with a scalar key.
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
    take(key.value, *mapping.items[i + 1]);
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

void DecodeDatabase(const YamlNode& at, DatabaseSettings* settings, Faults* faults) {
  const YamlNode* mapping = SectionMapping(at, "database", faults);
  if (mapping == nullptr) return;
  ForEachPair(*mapping, faults, [&](std::string_view key, const YamlNode& value) {
    if (key == "host") DecodeText(value, &settings->Host, faults);
    if (key == "port") DecodePort(value, &settings->Port, faults);
    if (key == "user") DecodeText(value, &settings->User, faults);
    if (key == "password") DecodeText(value, &settings->Password, faults);
    if (key == "name") DecodeText(value, &settings->Name, faults);
  });
}

void DecodeDiscord(const YamlNode& at, DiscordSettings* settings, Faults* faults) {
  const YamlNode* mapping = SectionMapping(at, "discord", faults);
  if (mapping == nullptr) return;
  ForEachPair(*mapping, faults, [&](std::string_view key, const YamlNode& value) {
    if (key == "webhook_url") DecodeText(value, &settings->WebhookURL, faults);
    if (key == "username") DecodeText(value, &settings->Username, faults);
  });
}

// A null document sets nothing, like an empty one.
void DecodeTop(const YamlNode& at, Config* config, Faults* faults) {
  const YamlNode& root = at.resolved();
  if (IsNull(root)) return;
  if (root.kind != YamlNode::Kind::kMapping) {
    faults->push_back({root.line, fmt::format("cannot unmarshal {} into the top-level mapping", TypeOf(root))});
    return;
  }
  ForEachPair(root, faults, [&](std::string_view key, const YamlNode& value) {
    if (key == "database") DecodeDatabase(value, &config->Database, faults);
    if (key == "discord") DecodeDiscord(value, &config->Discord, faults);
  });
}

Error UnmarshalErrors(Faults* faults) {
  std::stable_sort(faults->begin(), faults->end(), [](const Fault& a, const Fault& b) { return a.line < b.line; });
  std::string message = "yaml: unmarshal errors:";
  for (const Fault& fault : *faults) message += fmt::format("\n  line {}: {}", fault.line, fault.text);
  return Error::New(std::move(message), ErrorCode::kInvalidArgument);
}

}  // namespace

Error DecodeConfig(std::string_view content, Config* out) {
  YamlDocument doc;
  if (Error error = ParseFirstYamlDocument(content, &doc)) return error;
  if (doc.root == nullptr) return Error();
  Config decoded = *out;
  Faults faults;
  DecodeTop(*doc.root, &decoded, &faults);
  if (!faults.empty()) return UnmarshalErrors(&faults);
  *out = std::move(decoded);
  return Error();
}

}  // namespace bam
