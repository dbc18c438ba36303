/*
 * Begin fixes the bound once under mu_, wakes the sleepers and then runs copies of the registered
 * callbacks. SleepUntil waits for the earlier of its own target and that bound, worked out anew
 * after each wake-up. Where both locks are held, calling_ is taken before mu_, and callbacks run
 * without mu_.
 */
#include "base/stop_deadline.h"

#include <algorithm>
#include <vector>

namespace bam {

void StopDeadline::Begin(MonoTime signal_at) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (bound_at_) return;
    bound_at_ = signal_at + bound_;
  }
  changed_.notify_all();
  std::lock_guard<std::mutex> calling(calling_);
  // Copied so that mu_ is free while they run: a callback may then call Bound or Passed without
  // deadlock.
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (const auto& [id, callback] : listeners_) callbacks.push_back(callback);
  }
  for (const auto& callback : callbacks) callback();
}

std::optional<MonoTime> StopDeadline::Bound() const {
  std::lock_guard<std::mutex> hold(mu_);
  return bound_at_;
}

bool StopDeadline::Passed(MonoTime now) const {
  std::lock_guard<std::mutex> hold(mu_);
  return bound_at_ && *bound_at_ <= now;
}

bool StopDeadline::SleepUntil(Clock& clock, MonoTime when) {
  std::unique_lock<std::mutex> lock(mu_);
  if (bound_at_ && when > *bound_at_) return false;
  for (;;) {
    const MonoTime target = bound_at_ ? std::min(when, *bound_at_) : when;
    // With the bound at 60 s, a sleep until 50 s returns true at 50; one until 70 s, begun before
    // the stop, returns false at 60.
    if (clock.MonotonicNow() >= target) return target == when;
    clock.WaitUntilMonotonic(lock, changed_, target);
  }
}

StopDeadline::Listener StopDeadline::OnBegin(std::function<void()> callback) {
  std::unique_lock<std::mutex> hold(mu_);
  const uint64_t id = next_id_++;
  if (bound_at_) {
    hold.unlock();
    callback();
    return Listener(this, id);
  }
  listeners_.emplace(id, std::move(callback));
  return Listener(this, id);
}

StopDeadline::Listener::~Listener() {
  if (deadline_ == nullptr) return;
  // Waits for a running Begin to finish its callbacks, so what they refer to can go afterwards.
  std::lock_guard<std::mutex> calling(deadline_->calling_);
  std::lock_guard<std::mutex> hold(deadline_->mu_);
  deadline_->listeners_.erase(id_);
}

StopDeadline& ProcessStopDeadline() {
  // Never destroyed, so no thread can outlive it.
  static StopDeadline* const deadline = new StopDeadline();
  return *deadline;
}

}  // namespace bam
