#include "config/yaml.h"

#include <yaml.h>

#include <unordered_map>

#include <fmt/format.h>

#include "config/error_text.h"

namespace bam {
namespace {

// What the read handler has still to hand to libyaml.
struct Cursor {
  const char* next;
  size_t left;
};

// Hands libyaml one byte per call. libyaml decodes every byte it has been
// given at once, so a larger chunk would report an invalid byte in a later
// document, which must not matter; one byte keeps its decoding just ahead of
// its scanner.
int ReadOneByte(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
  auto* cursor = static_cast<Cursor*>(data);
  *size_read = 0;
  if (cursor->left == 0 || size == 0) return 1;
  *buffer = static_cast<unsigned char>(*cursor->next);
  ++cursor->next;
  --cursor->left;
  *size_read = 1;
  return 1;
}

// The 1-based line of byte `offset` of `text`: libyaml reports faults of
// its byte decoder by offset only.
int LineAtOffset(std::string_view text, size_t offset) {
  int line = 1;
  text = text.substr(0, offset);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++line;
  }
  return line;
}

Error SyntaxError(const yaml_parser_t& parser, std::string_view text) {
  if (parser.error == YAML_MEMORY_ERROR) return Error::New("yaml: out of memory", ErrorCode::kInvalidArgument);
  const char* problem = parser.problem != nullptr ? parser.problem : "unknown problem parsing YAML content";
  int line = parser.error == YAML_READER_ERROR ? LineAtOffset(text, parser.problem_offset)
                                               : static_cast<int>(parser.problem_mark.line) + 1;
  return Errorf(ErrorCode::kInvalidArgument, "yaml: line {}: {}", line, problem);
}

std::string TextOf(const yaml_char_t* value) {
  return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
}

class TreeBuilder {
 public:
  explicit TreeBuilder(YamlDocument& doc) : doc_(doc) {}

  // Adds the node of one event; returns a fault that ends the parse.
  Error add(const yaml_event_t& event) {
    int line = static_cast<int>(event.start_mark.line) + 1;
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        YamlNode& node = place(YamlNode::Kind::kScalar, line, event.data.scalar.tag, event.data.scalar.anchor);
        node.value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        node.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        return Error();
      }
      case YAML_SEQUENCE_START_EVENT:
        return open(YamlNode::Kind::kSequence, line, event.data.sequence_start.tag,
                    event.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        return open(YamlNode::Kind::kMapping, line, event.data.mapping_start.tag,
                    event.data.mapping_start.anchor);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open_.pop_back();
        return Error();
      case YAML_ALIAS_EVENT: {
        std::string name = TextOf(event.data.alias.anchor);
        auto anchored = anchors_.find(name);
        if (anchored == anchors_.end()) {
          return Errorf(ErrorCode::kInvalidArgument, "yaml: line {}: unknown anchor \"{}\" referenced", line,
                        ErrorText(name));
        }
        place(YamlNode::Kind::kAlias, line, nullptr, nullptr).target = anchored->second;
        return Error();
      }
      default:
        return Error();
    }
  }

 private:
  Error open(YamlNode::Kind kind, int line, const yaml_char_t* tag, const yaml_char_t* anchor) {
    if (open_.size() >= kMaxYamlDepth) {
      return Errorf(ErrorCode::kInvalidArgument, "yaml: line {}: nesting deeper than {} levels", line,
                    kMaxYamlDepth);
    }
    open_.push_back(&place(kind, line, tag, anchor));
    return Error();
  }

  // Makes a node, hangs it under the innermost open collection (or makes it
  // the root) and records its anchor. A repeated anchor names the later node.
  YamlNode& place(YamlNode::Kind kind, int line, const yaml_char_t* tag, const yaml_char_t* anchor) {
    YamlNode& node = doc_.nodes.emplace_back();
    node.kind = kind;
    node.line = line;
    node.tag = TextOf(tag);
    if (open_.empty()) {
      doc_.root = &node;
    } else {
      open_.back()->items.push_back(&node);
    }
    if (anchor != nullptr) anchors_[TextOf(anchor)] = &node;
    return node;
  }

  YamlDocument& doc_;
  std::vector<YamlNode*> open_;  // collections whose end has not come yet, outermost first
  std::unordered_map<std::string, const YamlNode*> anchors_;
};

}  // namespace

Error ParseFirstYamlDocument(std::string_view text, YamlDocument* doc) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return Error::New("yaml: out of memory", ErrorCode::kInvalidArgument);
  Cursor cursor{text.data(), text.size()};
  yaml_parser_set_input(&parser, ReadOneByte, &cursor);

  TreeBuilder builder(*doc);
  Error fault;
  for (bool done = false; !done && fault.ok();) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      fault = SyntaxError(parser, text);
      break;
    }
    done = event.type == YAML_DOCUMENT_END_EVENT || event.type == YAML_STREAM_END_EVENT ||
           event.type == YAML_NO_EVENT;
    fault = builder.add(event);
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return fault;
}

}  // namespace bam
