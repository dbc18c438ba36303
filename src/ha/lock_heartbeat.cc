#include "ha/lock_heartbeat.h"

#include <algorithm>
#include <system_error>

namespace bam {

LockHeartbeat::LockHeartbeat(Clock& clock, LockSession& session, std::string name, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds exchange_timeout, LostHandler on_lost)
    : clock_(clock),
      session_(session),
      name_(std::move(name)),
      interval_(interval),
      exchange_timeout_(exchange_timeout),
      on_lost_(std::move(on_lost)),
      first_(clock.MonotonicNow() + interval) {
  try {
    thread_ = std::thread([this] { Beat(); });
  } catch (const std::system_error&) {
    // No thread to be had: the check runs without a heartbeat, and a long
    // one may lose its lock to the server's wait_timeout (at least once).
  }
}

LockHeartbeat::~LockHeartbeat() { (void)Finish(); }

Error LockHeartbeat::Finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  finished_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  return lost_;
}

void LockHeartbeat::Beat() {
  MonoTime next = first_;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      while (!finished_ && clock_.MonotonicNow() < next) clock_.WaitUntilMonotonic(lock, finished_cv_, next);
      if (finished_) return;
    }
    bool held = false;
    Error err = session_.HoldsLock(name_, clock_.MonotonicNow() + exchange_timeout_, &held);
    if (!err && !held) err = Error::New("the lock is no longer held by this session");
    if (err) {
      lost_ = err;
      on_lost_(err);
      return;
    }
    // On schedule, or at once when a slow answer made it late.
    next = std::max(next + interval_, clock_.MonotonicNow());
  }
}

}  // namespace bam
