// The process-wide entry of the stuck-agent check: one run (see run.h) on
// the pool `db`, the system clock, the service logger and sendDiscordAlert,
// guarded by the lock server's locks where several instances share the
// checks (guarded_check.h).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "check/run.h"
#include "ha/guarded_check.h"

namespace bam {

// What every check run of the process shares beyond `db` and the webhook
// client: set once at start-up, before the scheduler starts, and only read
// afterwards, from every run's thread at once.
struct CheckHooks {
  // Told that a run begins, before anything of it; may be empty.
  std::function<void(std::string_view checkType)> started = {};
  // Told each run's figures once it has written its last record (an instance
  // that did not run it here: once its part is known); may be empty.
  CheckReport report = {};
  // Several instances share the checks; none: this one runs every check.
  std::optional<HaContext> ha = std::nullopt;
};

// One run on the process-wide pool `db` with the system clock, the service
// logger and sendDiscordAlert. `checkType` is "First Check" or "Second Check";
// `due` is the instant the run was scheduled for, from which its window is
// taken.
void checkBindAgentStatusForTime(int offsetMinutes, std::string_view checkType, WallTime due,
                                 const CheckHooks& hooks = {});

}  // namespace bam
