// The test message of bind-agent-monitor-check --send-test: a blue embed
// that names the host, the schedule and the time, so that whoever sees it
// in the channel knows where it came from. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "discord/discord.h"

namespace bam {

inline constexpr int64_t kTestMessageColor = 3447003;  // 0x3498DB, blue
inline constexpr std::string_view kTestMessageTitle = "TEST: bind-agent-monitor can reach this channel";
// Its title once edited, where alerts are to be edited when fixed.
inline constexpr std::string_view kTestEditTitle = "TEST: bind-agent-monitor can reach and edit this channel";

// The embed, sent at `now`:
//   **Host:** <host>
//   **Schedule:** <schedule>
//   **Time:** 2025-01-31 10:04:07 UTC
//   A test from bind-agent-monitor-check <version>, not an alert.
DiscordEmbed TestEmbed(std::string_view host, std::string_view schedule, WallTime now);

}  // namespace bam
