// The configuration file's decoder: the first YAML document of a text, read
// by a table of keys (keys.h) into a settings record, with every value fault
// named by its line and every key the table does not know listed.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "config/keys.h"

namespace bam {

// One value the document gives for the key keys[key] of the table.
struct DecodedValue {
  size_t key;
  KeyValue value;
};

// Reads the first YAML document of `content` by `keys`: a top-level mapping
// of sections, each a mapping of its keys. Appends to `values` every key the
// document sets (a key with no value, ~ or null sets nothing), and to
// `unknown`, when given, every key it holds that `keys` does not know, in
// document order: "logging" for a section, "discord.notify_check_failure"
// for a key of a known section (a key that is not a plain name of letters,
// digits, '_', '-' and '.' is named by its line instead: "on line 7", so that
// a misplaced secret is never shown). Errors carry no prefix and code
// kInvalidArgument: the YAML reader's syntax error alone ("yaml: line 3: did
// not find expected key"), or every value fault, one per line, each naming
// its line ("yaml: unmarshal errors:\n  line 5: ..."); then nothing is
// appended.
Error DecodeKeys(std::string_view content, std::span<const KeySpec> keys, std::vector<DecodedValue>* values,
                 std::vector<std::string>* unknown);

// The keys of the settings record R, section by section, each bound to its
// field: what DecodeKeys reads by, and what the documents are held against.
template <class R>
class KeyTable {
 public:
  // Adds the keys of section `section`, whose settings are the member
  // `member` of R.
  template <class S, size_t N>
  KeyTable& Section(std::string_view section, S R::*member, const SettingKey<S> (&keys)[N]) {
    for (const SettingKey<S>& key : keys) {
      specs_.push_back(
          {std::string(section), std::string(key.name), TypeOf(key.field), key.least, key.meaning, key.check});
      get_.push_back([member, field = key.field](const R& record) {
        return std::visit([&](auto pointer) { return KeyValue((record.*member).*pointer); }, field);
      });
      set_.push_back([member, field = key.field](R* record, const KeyValue& value) {
        std::visit(
            [&](auto pointer) {
              auto& target = (record->*member).*pointer;
              target = std::get<std::remove_reference_t<decltype(target)>>(value);
            },
            field);
      });
    }
    return *this;
  }

  std::span<const KeySpec> keys() const { return specs_; }
  // The value of keys()[key] in `record`.
  KeyValue Get(const R& record, size_t key) const { return get_[key](record); }
  // Sets keys()[key] of `record` to `value`, which is of the key's type.
  void Set(R* record, size_t key, const KeyValue& value) const { set_[key](record, value); }

  // DecodeKeys of `content` into `out` in place: the keys the document sets
  // replace those in `out`, the others stay. On error `out` is left
  // unchanged and `unknown` untouched.
  Error Decode(std::string_view content, R* out, std::vector<std::string>* unknown = nullptr) const {
    std::vector<DecodedValue> values;
    std::vector<std::string> unknown_keys;
    if (Error err = DecodeKeys(content, specs_, &values, &unknown_keys)) return err;
    for (const DecodedValue& value : values) Set(out, value.key, value.value);
    if (unknown != nullptr) *unknown = std::move(unknown_keys);
    return Error();
  }

 private:
  template <class S>
  static KeyType TypeOf(const std::variant<std::string S::*, int64_t S::*, bool S::*, std::chrono::seconds S::*>& f) {
    static constexpr KeyType kTypes[] = {KeyType::kText, KeyType::kInteger, KeyType::kBool, KeyType::kDuration};
    return kTypes[f.index()];
  }

  std::vector<KeySpec> specs_;
  std::vector<std::function<KeyValue(const R&)>> get_;
  std::vector<std::function<void(R*, const KeyValue&)>> set_;
};

}  // namespace bam
