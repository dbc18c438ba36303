// Where the HA sequence gets its lock sessions: a factory that opens a new
// one on every call, so that tests can hand it sessions of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/zone.h"
#include "database/lock_session.h"
#include "database/settings.h"

namespace bam {

// Opens a new lock session, bounded by a deadline of its own.
using LockSessionFactory = std::function<Error(std::unique_ptr<LockSession>* out)>;

// How long opening a lock session may take.
inline constexpr std::chrono::seconds kLockSessionOpenTimeout{10};

// Lock sessions on the server of `settings`, with the pool's login rules and
// `session_timeout` as their wait_timeout, each opened within
// kLockSessionOpenTimeout. `clock` and `zone` must outlive the factory.
LockSessionFactory ServerLockSessions(DatabaseSettings settings, Clock& clock, const Zone& zone,
                                      std::chrono::seconds session_timeout);

}  // namespace bam
