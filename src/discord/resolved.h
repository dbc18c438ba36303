// What the channel shows once an alerted record is fixed: the alert's own
// embed turned green, with the fix as its last line (for an edit of the
// message that carried it), or a green embed of its own (for a silent post).
// Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/clock.h"
#include "discord/alert.h"
#include "discord/message.h"

namespace bam {

inline constexpr int64_t kResolvedColor = 3066993;  // 0x2ECC71, green
// The room an alert keeps for the line its edit adds: "\n**Resolved:** "
// with the longest reason ("status" and a 64-bit number) and the time.
inline constexpr size_t kResolvedLineUnits = 72;

// `alert`, posted by `checkType`, as its record's fix shows it: green,
// titled "RESOLVED: Reset Failure Detected (First Check)", its description
// ending in a line "**Resolved:** status 0 at 2026-12-17 10:08:00 UTC"
// (`reason` and `at`); its timestamp stays.
DiscordEmbed ResolvedAlertEmbed(const DiscordEmbed& alert, std::string_view checkType, std::string_view reason,
                                WallTime at);

// The embed of a silent post for `record`, fixed with `reason` at `at`:
//   title "RESOLVED: Reset Failure Detected", green,
//   **Service:** / **Account:** / **Agent:** the record's,
//   **Alerted:** <alerted_by> ("First Check", "First Check and Second Check"),
//   **Resolved:** status 0 at 2026-12-17 10:08:00 UTC
// The record's texts are cut as an alert's are where they would exceed
// Discord's limits.
DiscordEmbed ResolvedPostEmbed(const AlertRecord& record, std::string_view alerted_by, std::string_view reason,
                               WallTime at);

}  // namespace bam
