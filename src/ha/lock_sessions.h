// Where the lock protocol gets its lock sessions: a new one on every call,
// on the database server in production, on a fake lock server in tests.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/zone.h"
#include "database/lock_session.h"
#include "database/settings.h"

namespace bam {

class LockSessions {
 public:
  virtual ~LockSessions() = default;
  // Opens a new lock session, bounded by a deadline of its own. Called from
  // every check's thread at once.
  virtual Error Open(std::unique_ptr<LockSession>* out) = 0;
};

// How long opening a lock session may take.
inline constexpr std::chrono::seconds kLockSessionOpenTimeout{10};

// Lock sessions on the server of `settings`, with the pool's login rules and
// `session_timeout` as their wait_timeout, each opened within
// kLockSessionOpenTimeout. `clock` and `zone` must outlive them.
class ServerLockSessions final : public LockSessions {
 public:
  ServerLockSessions(DatabaseSettings settings, Clock& clock, const Zone& zone, std::chrono::seconds session_timeout)
      : settings_(std::move(settings)), clock_(clock), zone_(zone), session_timeout_(session_timeout) {}
  Error Open(std::unique_ptr<LockSession>* out) override;

 private:
  const DatabaseSettings settings_;
  Clock& clock_;
  const Zone& zone_;
  const std::chrono::seconds session_timeout_;
};

}  // namespace bam
