/*
 * Trims the name, then tests for emptiness, length and reserved words in that order, and returns
 * the first reason that applies. The reasons are clauses about "it", meant to be joined to a
 * caller's own words.
 */
#include "discord/refused_username.h"

#include <algorithm>
#include <cctype>

namespace bam {
namespace {

constexpr size_t kMaxUsernameCharacters = 80;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The number of UTF-8 characters: every byte that does not continue one.
size_t Characters(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, which the mask reduces to 0x80. "né" is the bytes
  // 6E C3 A9 and counts as 2.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, hence the cast for bytes from 0x80 up.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> RefusedUsername(std::string_view name) {
  while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  if (name.empty()) return "it is empty after trimming";
  if (Characters(name) > kMaxUsernameCharacters) return "it is longer than 80 characters";
  const std::string lower = AsciiLower(name);
  for (const char* word : {"discord", "clyde"}) {
    if (lower.find(word) != std::string::npos) return std::string("it contains \"") + word + "\"";
  }
  return std::nullopt;
}

}  // namespace bam
