/*
 * Types a scalar's text and turns number texts into int64 by integer arithmetic alone, so large
 * values keep every digit. ReadIntForm and ReadFloatForm check the notation and split the text
 * without judging its size. ScalarTag needs only their yes or no, while YamlIntValue and
 * YamlFloatWholePart compute from the split and leave the int64 range to SignedValue. The forms
 * hold views into the caller's text and must not outlive it.
 */
#include "config/scalar.h"

#include <initializer_list>
#include <limits>

namespace bam {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// Takes a leading sign off `text`; true when it was a minus.
bool TakeSign(std::string_view* text) {
  if (text->empty() || ((*text)[0] != '+' && (*text)[0] != '-')) return false;
  bool negative = (*text)[0] == '-';
  text->remove_prefix(1);
  return negative;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The value of digit `c` in any base up to 16, or 16 when it is no digit.
unsigned DigitValue(char c) {
  if (IsDecimalDigit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  // 16 is no valid digit in any supported base, so ReadIntForm rejects bad characters and digits
  // too high for the base with one comparison.
  return 16;
}

size_t CountDigits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && IsDecimalDigit(text[n])) ++n;
  return n;
}

struct IntForm {
  bool negative = false;
  unsigned base = 10;
  std::string_view digits;
};

std::optional<IntForm> ReadIntForm(std::string_view text) {
  IntForm form;
  form.negative = TakeSign(&text);
  // Needs a character after the prefix: a bare "0x" stays in base 10 and then fails on the 'x'.
  if (text.size() > 2 && text[0] == '0') {
    if (text[1] == 'x') form.base = 16;
    if (text[1] == 'o') form.base = 8;
    if (text[1] == 'b') form.base = 2;
    if (form.base != 10) text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (DigitValue(c) >= form.base) return std::nullopt;
  }
  form.digits = text;
  return form;
}

// .inf, .Inf, .INF with an optional sign, or .nan, .NaN, .NAN.
bool IsSpecialFloat(std::string_view text) {
  if (IsOneOf(text, {".nan", ".NaN", ".NAN"})) return true;
  TakeSign(&text);
  return IsOneOf(text, {".inf", ".Inf", ".INF"});
}

struct FloatForm {
  bool negative = false;
  std::string_view whole;     // digits before the point
  std::string_view fraction;  // digits after it
  int64_t exponent = 0;       // saturated far beyond any int64 result
};

std::optional<FloatForm> ReadFloatForm(std::string_view text) {
  constexpr int64_t kExponentCap = 100'000'000'000'000'000;  // 1e17: times ten still fits
  FloatForm form;
  form.negative = TakeSign(&text);
  form.whole = text.substr(0, CountDigits(text));
  text.remove_prefix(form.whole.size());
  if (!text.empty() && text[0] == '.') {
    text.remove_prefix(1);
    form.fraction = text.substr(0, CountDigits(text));
    text.remove_prefix(form.fraction.size());
  }
  // Either side of the point may be missing, but not both: "5." and ".5" pass, "." does not.
  if (form.whole.empty() && form.fraction.empty()) return std::nullopt;
  if (text.empty()) return form;
  if (text[0] != 'e' && text[0] != 'E') return std::nullopt;
  text.remove_prefix(1);
  bool negative_exponent = TakeSign(&text);
  if (text.empty() || CountDigits(text) != text.size()) return std::nullopt;
  for (char c : text) {
    // Once the cap is reached further digits are dropped, so an endless exponent can't overflow.
    if (form.exponent < kExponentCap) form.exponent = form.exponent * 10 + (c - '0');
  }
  if (negative_exponent) form.exponent = -form.exponent;
  return form;
}

std::optional<int64_t> SignedValue(bool negative, uint64_t magnitude) {
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  // The negative side reaches one further, to 2^63.
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // Negated while still unsigned, because 2^63 has no positive int64 to negate.
  return static_cast<int64_t>(~magnitude + 1);
}

}  // namespace

std::string ScalarTag(std::string_view tag, std::string_view value, bool plain) {
  if (!tag.empty() && tag != "!") {
    // An explicit tag isn't checked against the value: "abc" tagged as int stays "!!int", and
    // YamlIntValue then gives none.
    if (tag.starts_with(kCoreTagPrefix)) return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
    return std::string(tag);
  }
  // The tag "!" makes even a plain 12 a text.
  if (!plain || !tag.empty()) return "!!str";
  if (IsOneOf(value, {"", "~", "null", "Null", "NULL"})) return "!!null";
  if (IsOneOf(value, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
  // Must come before the float test, which also accepts "12". An integer too large for int64 is
  // still "!!int".
  if (ReadIntForm(value)) return "!!int";
  if (ReadFloatForm(value) || IsSpecialFloat(value)) return "!!float";
  return "!!str";
}

std::optional<int64_t> YamlIntValue(std::string_view text) {
  std::optional<IntForm> form = ReadIntForm(text);
  if (!form) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : form->digits) {
    unsigned digit = DigitValue(c);
    // The limit is tested before multiplying, since unsigned overflow would wrap unnoticed.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / form->base) return std::nullopt;
    magnitude = magnitude * form->base + digit;
  }
  return SignedValue(form->negative, magnitude);
}

std::optional<int64_t> YamlFloatWholePart(std::string_view text) {
  // int64 has 19 decimal digits at most, and so many always fit in uint64.
  constexpr int64_t kMaxWholeDigits = 19;
  std::optional<FloatForm> form = ReadFloatForm(text);
  if (!form) return std::nullopt;
  // The digits without the point, and where the point stands among them.
  auto digit = [&](size_t i) {
    return i < form->whole.size() ? form->whole[i] : form->fraction[i - form->whole.size()];
  };
  size_t count = form->whole.size() + form->fraction.size();
  size_t first = 0;
  while (first < count && digit(first) == '0') ++first;
  // Zero whatever the exponent, so 0e99 is not refused as too large.
  if (first == count) return 0;
  // Counts the digits from the first nonzero one up to the shifted point. "0.0123e3" has digits
  // 00123, so first is 2 and point is 1 + 3 - 2 = 2, which gives 12.
  int64_t point = static_cast<int64_t>(form->whole.size()) + form->exponent - static_cast<int64_t>(first);
  if (point <= 0) return 0;
  if (point > kMaxWholeDigits) return std::nullopt;
  uint64_t magnitude = 0;
  // Places past the written digits count as zeros: "1.5e3" has point 4 and reads 1, 5, 0, 0.
  for (size_t i = first; i < first + static_cast<size_t>(point); ++i) {
    magnitude = magnitude * 10 + (i < count ? static_cast<uint64_t>(digit(i) - '0') : 0);
  }
  return SignedValue(form->negative, magnitude);
}

}  // namespace bam
