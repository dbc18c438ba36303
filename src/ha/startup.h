// The service's look at the lock server at start-up, when several instances
// share the checks: one record with the group and the server's identity, so
// that instances locking on different servers show it in their logs, and
// whether the server's lock functions can be used at all. The session is
// closed again: nothing is held between checks.
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/logger.h"
#include "ha/lock_sessions.h"

namespace bam {

// Opens a lock session, logs "[HA] Lock group G on HOST:PORT (server_id N)"
// and probes GET_LOCK, the ownership check and RELEASE_LOCK. Returns true
// when the server refuses them (then every check runs unguarded), with one
// warning; a session that cannot be had now is a warning too, and each
// check tries again.
// An instance's name, where given, follows the group in its records ("Lock
// group G of instance staging on ...").
bool ProbeLockServer(Clock& clock, Logger& logger, LockSessions& sessions, std::string_view group,
                     std::string_view instance = {});

}  // namespace bam
