/*
 * Counts the opening deadline from the moment of each call, so every session gets the full
 * allowance.
 */
#include "ha/lock_sessions.h"

namespace bam {

Error ServerLockSessions::Open(std::unique_ptr<LockSession>* out) {
  return OpenLockSession(settings_, clock_, zone_, session_timeout_, clock_.MonotonicNow() + kLockSessionOpenTimeout,
                         out);
}

}  // namespace bam
