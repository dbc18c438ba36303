// A Clock that tests drive by hand. Time stands still until Set() or
// Advance(); both wake every waiter so it can re-check its deadline, and
// Advance() ends every SleepUntil whose instant it reaches.
#pragma once

#include <mutex>
#include <set>
#include <utility>

#include "base/clock.h"

namespace bam::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start) : wall_(start), mono_(MonoTime{} + std::chrono::hours(1)) {}

  WallTime Now() override;
  MonoTime MonotonicNow() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime when) override;
  // Blocks until Advance() brings the monotonic clock to `when`.
  void SleepUntil(MonoTime when) override;
  void WaitUntilMonotonic(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime when) override;

  // Moves the wall clock to `t` (forward or back); the monotonic clock is unchanged.
  void Set(WallTime t);
  // Moves both clocks forward by `d`.
  void Advance(std::chrono::nanoseconds d);
  // How many threads are blocked in WaitUntil or SleepUntil right now.
  int Waiters();
  // Blocks (really, up to `timeout`) until at least `n` threads wait. Returns
  // whether they do.
  bool AwaitWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  void WakeAll();
  // Unless `reached()` (read under mu_) holds, registers `cv` as a waiter
  // and waits on it once: woken by the caller's own notify, a clock move, or
  // spuriously.
  template <class Reached>
  void WaitForMove(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Reached reached);

  std::mutex mu_;
  std::condition_variable waiters_changed_;
  std::condition_variable mono_changed_;  // SleepUntil's own wake-ups
  WallTime wall_;
  MonoTime mono_;
  int waiting_ = 0;
  // Each waiter's condition variable and the mutex it waits with.
  std::multiset<std::pair<std::condition_variable*, std::mutex*>> cvs_;
};

// 2025-01-31 plus the given time of day, in UTC.
WallTime UtcAt(int year, int month, int day, int hour, int minute, int second,
               std::chrono::nanoseconds fraction = std::chrono::nanoseconds(0));

}  // namespace bam::testing
