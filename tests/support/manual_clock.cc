/*
 * Holds a wall time and a monotonic time that move only through Set and Advance, which then wake
 * the waiting threads. Waits on a caller's condition variable are registered in cvs_ for WakeAll;
 * SleepUntil waits on the clock's own mono_changed_. mu_ guards the times, the registrations and
 * the waiter count.
 */
#include "support/manual_clock.h"

namespace bam::testing {

WallTime ManualClock::Now() {
  std::lock_guard<std::mutex> hold(mu_);
  return wall_;
}

MonoTime ManualClock::MonotonicNow() {
  std::lock_guard<std::mutex> hold(mu_);
  return mono_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime when) {
  WaitForMove(lock, cv, [&] { return wall_ >= when; });
}

void ManualClock::WaitUntilMonotonic(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                     MonoTime when) {
  WaitForMove(lock, cv, [&] { return mono_ >= when; });
}

// Waits once at most and may return before the time is reached, so callers must check their own
// condition again in a loop.
template <class Reached>
void ManualClock::WaitForMove(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Reached reached) {
  {
    // Looked at and registered under one hold, so no move can slip between.
    std::lock_guard<std::mutex> hold(mu_);
    if (reached()) return;
    cvs_.insert({&cv, lock.mutex()});
    ++waiting_;
  }
  waiters_changed_.notify_all();
  cv.wait(lock);  // woken by the caller's own notify, a clock move, or spuriously
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Erases by iterator to drop one registration; by value it would also drop those of other
    // threads waiting on the same pair.
    cvs_.erase(cvs_.find({&cv, lock.mutex()}));
    --waiting_;
  }
  waiters_changed_.notify_all();
}

void ManualClock::SleepUntil(MonoTime when) {
  std::unique_lock<std::mutex> hold(mu_);
  if (mono_ >= when) return;
  ++waiting_;
  waiters_changed_.notify_all();
  mono_changed_.wait(hold, [&] { return mono_ >= when; });
  --waiting_;
  waiters_changed_.notify_all();
}

void ManualClock::Set(WallTime t) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    wall_ = t;
  }
  WakeAll();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }
  mono_changed_.notify_all();
  WakeAll();
}

void ManualClock::WakeAll() {
  std::multiset<std::pair<std::condition_variable*, std::mutex*>> waiters;
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Copied so that mu_ is free before a waiter's mutex is taken. Waiters lock theirs first and
    // mu_ second, so holding both here in the opposite order could deadlock.
    waiters = cvs_;
  }
  // A waiter holds its own mutex from registering until cv.wait releases it,
  // so taking that mutex first means the notify cannot be lost in between.
  for (auto [cv, mu] : waiters) {
    std::lock_guard<std::mutex> hold(*mu);
    cv->notify_all();
  }
}

int ManualClock::Waiters() {
  std::lock_guard<std::mutex> hold(mu_);
  return waiting_;
}

bool ManualClock::AwaitWaiters(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mu_);
  return waiters_changed_.wait_for(hold, timeout, [&] { return waiting_ >= n; });
}

WallTime UtcAt(int year, int month, int day, int hour, int minute, int second, std::chrono::nanoseconds fraction) {
  using namespace std::chrono;
  // sys_days counts in UTC, so the process's time zone has no effect.
  const sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                       std::chrono::day(static_cast<unsigned>(day))};
  return time_point_cast<WallTime::duration>(date + hours(hour) + minutes(minute) + seconds(second) + fraction);
}

}  // namespace bam::testing
