/*
 * Walks the text of a JSON object once from left to right, without building a tree, and hands each
 * complete top-level member to a callback. Nested values are stepped over by their structure
 * alone. The two lookups run on this walk and keep the first value of the fitting kind. A syntax
 * error ends the walk silently, and members handed over before it stand.
 */
#include "discord/json_members.h"

#include <string>

namespace bam {
namespace {

// A cursor that only moves forward over text it does not own. ForEach leaves it where the walk
// stopped, so an object serves for one walk.
class TopLevelMembers {
 public:
  explicit TopLevelMembers(std::string_view text) : s_(text) {}

  void ForEach(const std::function<void(std::string_view key, std::string_view raw)>& member) {
    Blank();
    if (!Eat('{')) return;
    for (;;) {
      Blank();
      std::string key;
      if (!String(&key)) return;
      Blank();
      if (!Eat(':')) return;
      Blank();
      const size_t start = i_;
      if (!SkipValue(0)) return;
      const std::string_view value = s_.substr(start, i_ - start);
      Blank();
      // Only a member that is complete counts: a body cut short may end
      // inside a number.
      if (i_ >= s_.size() || (s_[i_] != ',' && s_[i_] != '}')) return;
      // `key` views a string that dies with this turn of the loop, so a callback that keeps it
      // must copy it; `value` views the input text itself.
      member(key, value);
      if (!Eat(',')) return;
    }
  }

 private:
  // Bounds the recursion of SkipValue, so that deep nesting ends the read instead of exhausting
  // the stack. A top-level value has depth 0.
  static constexpr int kMaxDepth = 32;

  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A string; its text, escapes left as written, into `out` when given.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    // A backslash as the last byte takes the cursor one past the end, so this test must be >= and
    // not ==.
    if (i_ >= s_.size()) return false;
    if (out != nullptr) out->assign(s_.substr(start, i_ - start));
    ++i_;
    return true;
  }
  bool SkipValue(int depth) {
    if (i_ >= s_.size() || depth > kMaxDepth) return false;
    const char c = s_[i_];
    if (c == '"') return String(nullptr);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      Blank();
      // An empty container is accepted only here; after a comma another element is required, so
      // "[1,]" fails.
      if (Eat(close)) return true;
      for (;;) {
        if (c == '{') {
          if (!String(nullptr)) return false;
          Blank();
          if (!Eat(':')) return false;
          Blank();
        }
        if (!SkipValue(depth + 1)) return false;
        Blank();
        if (Eat(close)) return true;
        if (!Eat(',')) return false;
        Blank();
      }
    }
    // A number or a literal: up to the next delimiter.
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' && s_[i_] != '\t' &&
           s_[i_] != '\n' && s_[i_] != '\r') {
      ++i_;
    }
    // An empty run is no value, as in {"a":,}. The characters are not checked further, so a caller
    // that wants a number must parse the text itself.
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

void ForEachTopLevelMember(std::string_view json,
                           const std::function<void(std::string_view key, std::string_view raw)>& member) {
  TopLevelMembers(json).ForEach(member);
}

std::optional<std::string> TopLevelString(std::string_view json, std::string_view name) {
  std::optional<std::string> found;
  ForEachTopLevelMember(json, [&](std::string_view key, std::string_view raw) {
    // The first match wins: {"id":"12","id":"34"} gives 12. A member of another kind leaves
    // `found` empty, so a later one of the same name can still match.
    if (found || key != name || raw.size() < 2 || raw.front() != '"') return;
    const std::string_view text = raw.substr(1, raw.size() - 2);
    // Only a plain text: the names read here (a snowflake, a code) need no escapes.
    if (text.find('\\') == std::string_view::npos) found = std::string(text);
  });
  return found;
}

std::optional<std::string> TopLevelNumber(std::string_view json, std::string_view name) {
  std::optional<std::string> found;
  ForEachTopLevelMember(json, [&](std::string_view key, std::string_view raw) {
    // Whatever is not a string, object or array passes, so true and null come back as text too.
    if (!found && key == name && !raw.empty() && raw.front() != '"' && raw.front() != '{' && raw.front() != '[') {
      found = std::string(raw);
    }
  });
  return found;
}

}  // namespace bam
