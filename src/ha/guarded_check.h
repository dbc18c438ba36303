// One check among several instances that watch one database, coordinated
// by the server's advisory locks: the instance that takes the check's `run`
// lock runs it, the others wait inside the server; a complete check takes
// `done` before it lets `run` go and holds it for a while, so the others
// skip; an incomplete one lets `run` go without `done`, so a standby runs it
// again. Without a lock session the check runs unguarded with a warning: a
// lock outage never silences a check. Every wait blocks (inside the server
// or on the Clock) and ends at once at a stop; nothing is held or timed
// between checks. Records carry the tag [HA], one outcome per check.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/stop_deadline.h"
#include "ha/lock_names.h"
#include "ha/lock_sessions.h"
#include "ha/part.h"
#include "ha/settings.h"

namespace bam {


// Runs the check as `part` (kRan, kTookOver or kUnguarded) and tells whether
// it was complete: its query succeeded and every alert was accepted.
using CompleteCheck = std::function<bool(HaPart part)>;

struct HaContext {
  Clock& clock;
  Logger& logger;
  const HaSettings& settings;
  StopDeadline& stop;  // interrupts lock waits and the hold
  LockSessions& sessions;
  std::string group;           // HaGroup(...)
  bool locks_refused = false;  // the start-up probe found the lock functions unusable
};


// One check, `check`, due at `due`: its window is the caller's, taken from
// `due`, so a run that takes over minutes late still reads the right minute.
// A standby waits up to `due` + Wait; every failure to get a lock session is
// retried with a short back-off for up to SessionTimeout (never past the
// wait) and then the check runs unguarded. Returns this instance's part.
HaPart RunGuardedCheck(const HaContext& ctx, const LockedCheck& check, WallTime due, const CompleteCheck& run_check);

}  // namespace bam
