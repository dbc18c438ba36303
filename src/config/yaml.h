// The first document of a YAML text as a tree of nodes, built from libyaml's
// event stream without recursion. An alias stays a node of its own pointing
// at the node it names, so no content is ever copied and the tree grows only
// with the text; nesting deeper than kMaxYamlDepth is refused.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bam {

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping, kAlias };

  Kind kind = Kind::kScalar;
  int line = 0;        // 1-based line where the node starts
  std::string tag;     // explicit tag in its full form ("tag:yaml.org,2002:str", "!"); empty when none
  std::string value;   // scalar: the text, quotes and escapes decoded
  bool plain = false;  // scalar: written without quotes and not as a block scalar
  std::vector<const YamlNode*> items;  // sequence: the items; mapping: key, value, key, value...
  const YamlNode* target = nullptr;    // alias: the anchored node

  // The node itself, or for an alias the node that it names.
  const YamlNode& resolved() const { return target != nullptr ? *target : *this; }
};

// Owns the nodes. `root` is null when the text holds no document.
struct YamlDocument {
  YamlDocument() = default;
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  std::deque<YamlNode> nodes;
  const YamlNode* root = nullptr;
};

// Deeper nesting is refused. libyaml's scanner does work in proportion to the
// depth for every token, so unbounded depth would mean quadratic work.
inline constexpr size_t kMaxYamlDepth = 256;

// Parses the first document of `text` into `doc`. Nothing after that
// document is read, so faults in later documents do not matter.
// Errors: "yaml: line N: <problem>" for a syntax error, an invalid byte, an
// unknown anchor or too deep a nesting.
Error ParseFirstYamlDocument(std::string_view text, YamlDocument* doc);

}  // namespace bam
