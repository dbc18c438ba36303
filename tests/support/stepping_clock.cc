/*
 * Each wait goes to the manual clock or, on the stepping thread, advances that clock by the time
 * still missing and returns; an instant already reached moves nothing.
 */
#include "support/stepping_clock.h"

namespace bam::testing {

void SteppingClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime when) {
  if (!Steps()) return manual_.WaitUntil(lock, cv, when);
  const WallTime now = manual_.Now();
  // The caller's `lock` is not released on this path, nor is `cv` waited on.
  if (now < when) manual_.Advance(when - now);
}

void SteppingClock::SleepUntil(MonoTime when) {
  if (!Steps()) return manual_.SleepUntil(when);
  const MonoTime now = manual_.MonotonicNow();
  if (now < when) manual_.Advance(when - now);
}

void SteppingClock::WaitUntilMonotonic(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                       MonoTime when) {
  if (!Steps()) return manual_.WaitUntilMonotonic(lock, cv, when);
  const MonoTime now = manual_.MonotonicNow();
  if (now < when) manual_.Advance(when - now);
}

}  // namespace bam::testing
