// The one seam between the service and time. Production code takes a Clock&
// and never calls the system clock itself, so tests can drive time by hand.
// Every method is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bam {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The wall clock: the current instant (UTC-based, may step).
  virtual WallTime Now() = 0;
  // The monotonic clock. Only useful for measuring elapsed time.
  virtual MonoTime MonotonicNow() = 0;
  // Blocks on `cv` (with `lock` held on entry and on return) until it is
  // notified, a spurious wake-up happens, or the wall clock reaches `when`.
  // Callers re-check their own condition and Now() after every return. A wall
  // clock step moves the wake-up with it.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         WallTime when) = 0;
  // Blocks until MonotonicNow() has reached `when`; returns at once when it
  // has. Nothing interrupts the wait. The default sleeps on the system's
  // monotonic clock, so a clock with a monotonic time of its own overrides it.
  virtual void SleepUntil(MonoTime when);
  // Blocks on `cv` (with `lock` held on entry and on return) until it is
  // notified, a spurious wake-up happens, or MonotonicNow() reaches `when`.
  // Callers re-check their own condition after every return. The default
  // waits on the system's monotonic clock; a clock with a monotonic time of
  // its own overrides it.
  virtual void WaitUntilMonotonic(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime when);
};

// The system's clocks; WaitUntil blocks on CLOCK_REALTIME, so it follows
// steps; SleepUntil on CLOCK_MONOTONIC.
Clock& SystemClock();

}  // namespace bam
