// The process-wide entry of the stuck-agent check: one run (see run.h) on
// the pool `db`, the system clock, the service logger and sendDiscordAlert.
#pragma once

#include <string_view>

#include "check/run.h"

namespace bam {

// One run on the process-wide pool `db` with the system clock, the service
// logger and sendDiscordAlert. `checkType` is "First Check" or "Second Check";
// `due` is the instant the run was scheduled for, from which its window is
// taken. `report`, when set, is told the run's figures at its end.
void checkBindAgentStatusForTime(int offsetMinutes, std::string_view checkType, WallTime due,
                                 const CheckReport& report = {});

}  // namespace bam
