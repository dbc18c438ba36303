#include "ha/lock_sessions.h"

namespace bam {

LockSessionFactory ServerLockSessions(DatabaseSettings settings, Clock& clock, const Zone& zone,
                                      std::chrono::seconds session_timeout) {
  return [settings = std::move(settings), &clock, &zone, session_timeout](std::unique_ptr<LockSession>* out) {
    return OpenLockSession(settings, clock, zone, session_timeout, clock.MonotonicNow() + kLockSessionOpenTimeout,
                           out);
  };
}

}  // namespace bam
