// Start-up of several instances that share the checks (`ha.enabled`): the
// lock group of the deployment, the lock sessions on the database server,
// and one look at that server, whose record names the group and the
// server's identity.
#pragma once

#include <optional>
#include <string>

#include "base/logger.h"
#include "ha/guarded_check.h"
#include "ha/lock_sessions.h"
#include "service/config.h"

namespace bam {

// The deployment's lock group: the database, the webhook the alerts go to
// (only hashed) and `ha.group`.
std::string LockGroupOf(const Config& settings);

// The lock sessions of the database server of `settings`, with its login
// rules and `ha.session_timeout`.
ServerLockSessions LockSessionsOf(const Config& settings);

// None when `settings` leave ha off; then no lock statement is ever sent.
// Otherwise the checks' lock context on `sessions`, after the start-up
// probe's record, which names `instance` where there is one. `settings` and
// `sessions` must outlive the context.
std::optional<HaContext> SetUpLockGroup(const Config& settings, LockSessions& sessions, std::string_view instance,
                                        Logger& logger);

}  // namespace bam
