// How a YAML scalar is typed and read as a number. Types follow YAML 1.2's
// core schema: null, bool, int, float, otherwise str; an explicit tag wins.
// Integers are an optional sign then decimal digits, or 0x hex, 0o octal or
// 0b binary digits; no digit separators, and a leading 0 stays decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bam {

// The type of a scalar, short form ("!!null", "!!bool", "!!int", "!!float",
// "!!str", or any other explicit tag as written). `tag` is the explicit tag
// in full ("tag:yaml.org,2002:int", "!" for the non-specific one) or empty;
// `plain` tells an unquoted scalar, the only kind whose type is inferred.
std::string ScalarTag(std::string_view tag, std::string_view value, bool plain);

// The value of an integer in the notations above; none when `text` is not
// such an integer or lies outside int64.
std::optional<int64_t> YamlIntValue(std::string_view text);

// The whole part, cut toward zero, of a number in YAML's float notation
// (digits with a fraction and/or an exponent, integers included); none for
// .inf, .nan, values outside int64 and anything that is not such a number.
std::optional<int64_t> YamlFloatWholePart(std::string_view text);

}  // namespace bam
