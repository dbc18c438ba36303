// The one-line status that the service manager shows beside the unit
// (systemctl status): what is scheduled and how the last check went.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "check/run.h"

namespace bam {

// After start-up: "N checks a day; next check HH:MM UTC" for `jobs` daily
// jobs, or, with none, that a restart is needed to pick up reset times. An
// instance's name leads ("staging: 4 checks a day; ...").
std::string StartupStatus(size_t jobs, std::optional<WallTime> next_check, std::string_view instance = {});

// After a check: "last check HH:MM UTC (First Check): N stuck, M/N alerts
// sent; next check HH:MM UTC", or "... query failed; ..." after a failed query.
// Where several instances share the checks, the instance's part: "(First
// Check, took over): ...", or "(First Check): skipped; ..." when another
// instance completed it. With a heartbeat monitor, "; heartbeat sent" or
// "; heartbeat failed" says how its ping went.
// An instance's name leads, as after start-up.
std::string CheckStatus(const CheckOutcome& outcome, std::optional<bool> heartbeat, std::optional<WallTime> next_check,
                        std::string_view instance = {});

}  // namespace bam
