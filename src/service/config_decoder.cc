// DecodeConfig: the YAML node tree of the first document into `Config`.
// Value faults are collected over the whole document and reported together;
// `out` is written only when there are none.
#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/duration_format.h"
#include "config/error_text.h"
#include "config/scalar.h"
#include "config/yaml.h"
#include "service/config.h"
#include "service/config_decoder.h"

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
void DecodeInt(const YamlNode& at, int64_t* field, Faults* faults) {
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

// Takes a YAML boolean (true, True, TRUE, false, False, FALSE); null leaves
// `field` as it is. A quoted "true" is text, not a boolean.
void DecodeBool(const YamlNode& at, bool* field, Faults* faults) {
  const YamlNode& node = at.resolved();
  if (IsNull(node)) return;
  if (node.kind != YamlNode::Kind::kScalar) {
    faults->push_back({at.line, fmt::format("cannot unmarshal {} into bool", TypeOf(node))});
    return;
  }
  const std::string tag = ScalarTag(node.tag, node.value, node.plain);
  if (tag != "!!bool") {
    faults->push_back(
        {at.line, fmt::format("cannot unmarshal {} `{}` into bool", ErrorText(tag), ErrorText(node.value))});
    return;
  }
  *field = node.value == "true" || node.value == "True" || node.value == "TRUE";
}

// Takes a duration written as the log writes them ("15m0s", "30s"), in whole
// seconds, at least `least`; null leaves `field` as it is.
void DecodeDuration(const YamlNode& at, std::chrono::seconds least, std::chrono::seconds* field, Faults* faults) {
  const YamlNode& node = at.resolved();
  if (IsNull(node)) return;
  if (node.kind != YamlNode::Kind::kScalar) {
    faults->push_back({at.line, fmt::format("cannot unmarshal {} into duration", TypeOf(node))});
    return;
  }
  const std::string tag = ScalarTag(node.tag, node.value, node.plain);
  // A bare 0 is read as YAML's integer; any other number needs its unit.
  const std::optional<std::chrono::nanoseconds> value =
      tag == "!!str" || tag == "!!int" ? ParseDuration(node.value) : std::optional<std::chrono::nanoseconds>();
  if (!value) {
    faults->push_back({at.line, fmt::format("cannot unmarshal {} `{}` into duration (write it like 30s or 15m0s)",
                                            ErrorText(tag), ErrorText(node.value))});
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*value);
  if (seconds != *value || seconds < least) {
    faults->push_back({at.line, fmt::format("duration `{}` must be whole seconds, at least {}", ErrorText(node.value),
                                            FormatDuration(least))});
    return;
  }
  *field = seconds;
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
    if (key == "port") DecodeInt(value, &settings->Port, faults);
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
    if (key == "notify_check_failures") DecodeBool(value, &settings->NotifyCheckFailures, faults);
    if (key == "pack_when_limited") DecodeBool(value, &settings->PackWhenLimited, faults);
  });
}

void DecodeHeartbeat(const YamlNode& at, HeartbeatSettings* settings, Faults* faults) {
  const YamlNode* mapping = SectionMapping(at, "heartbeat", faults);
  if (mapping == nullptr) return;
  ForEachPair(*mapping, faults, [&](std::string_view key, const YamlNode& value) {
    if (key == "url") DecodeText(value, &settings->URL, faults);
  });
}

void DecodeMetrics(const YamlNode& at, MetricsSettings* settings, Faults* faults) {
  const YamlNode* mapping = SectionMapping(at, "metrics", faults);
  if (mapping == nullptr) return;
  ForEachPair(*mapping, faults, [&](std::string_view key, const YamlNode& value) {
    if (key == "textfile") DecodeText(value, &settings->Textfile, faults);
  });
}

void DecodeHa(const YamlNode& at, HaSettings* settings, Faults* faults) {
  const YamlNode* mapping = SectionMapping(at, "ha", faults);
  if (mapping == nullptr) return;
  using std::chrono::seconds;
  ForEachPair(*mapping, faults, [&](std::string_view key, const YamlNode& value) {
    if (key == "enabled") DecodeBool(value, &settings->Enabled, faults);
    if (key == "group") DecodeText(value, &settings->Group, faults);
    if (key == "wait") DecodeDuration(value, seconds(0), &settings->Wait, faults);
    if (key == "hold") DecodeDuration(value, seconds(0), &settings->Hold, faults);
    // The lock session's wait_timeout, which the server takes in whole seconds from 1 on.
    if (key == "session_timeout") DecodeDuration(value, seconds(1), &settings->SessionTimeout, faults);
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
    if (key == "heartbeat") DecodeHeartbeat(value, &config->Heartbeat, faults);
    if (key == "metrics") DecodeMetrics(value, &config->Metrics, faults);
    if (key == "ha") DecodeHa(value, &config->Ha, faults);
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
