// A small reader of the one JSON object a Discord reply carries, enough to
// find some of its top-level members (a 429's "retry_after" and "global",
// an error's "code", a stored message's "id"); anything it cannot follow ends
// the read, and a member cut short by the end of the text does not count.
// Pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bam {

// Calls `member(key, raw)` for each top-level member of `json` in turn, where
// `raw` is the value's text as written (a string keeps its quotes).
void ForEachTopLevelMember(std::string_view json,
                           const std::function<void(std::string_view key, std::string_view raw)>& member);

// The first top-level member `name` that is a string without escapes, its
// text without the quotes ("id": "123" gives 123); none otherwise.
std::optional<std::string> TopLevelString(std::string_view json, std::string_view name);

// The first top-level member `name` that is a number or a literal, as
// written ("code": 10008 gives 10008); none otherwise.
std::optional<std::string> TopLevelNumber(std::string_view json, std::string_view name);

}  // namespace bam
