// A hand-driven clock (ManualClock) on which the waits of one thread, the
// stepping thread, move time on to their instant at once instead of
// blocking, so a sequence of waits on that thread runs straight through
// while the time it would have taken shows on the clock. Waits on other
// threads block until time moves, as on ManualClock. Safe from any thread.
#pragma once

#include <atomic>
#include <thread>

#include "support/manual_clock.h"

namespace bam::testing {

class SteppingClock final : public Clock {
 public:
  // The thread that creates the clock steps.
  explicit SteppingClock(WallTime start) : manual_(start), stepper_(std::this_thread::get_id()) {}

  WallTime Now() override { return manual_.Now(); }
  MonoTime MonotonicNow() override { return manual_.MonotonicNow(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime when) override;
  void SleepUntil(MonoTime when) override;
  void WaitUntilMonotonic(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime when) override;

  // Moves both clocks forward by `d`, waking the blocked waiters.
  void Advance(std::chrono::nanoseconds d) { manual_.Advance(d); }
  // From now on the stepping thread's waits block too (or step again).
  void SetStepping(bool stepping) { stepping_ = stepping; }
  // Blocks (really, up to 5 s) until at least `n` threads wait; whether they do.
  bool AwaitWaiters(int n) { return manual_.AwaitWaiters(n); }

 private:
  bool Steps() const { return stepping_ && std::this_thread::get_id() == stepper_; }

  ManualClock manual_;
  const std::thread::id stepper_;
  std::atomic<bool> stepping_{true};
};

}  // namespace bam::testing
