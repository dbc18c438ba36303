// The sender names that Discord refuses for a webhook message (it answers
// 400, so every alert would fail): empty after trimming, longer than 80
// characters, or holding "discord" or "clyde" in any letter case. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bam {

// Why Discord would refuse `name`, or none when it takes it.
std::optional<std::string> RefusedUsername(std::string_view name);

}  // namespace bam
