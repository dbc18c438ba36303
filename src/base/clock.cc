#include "base/clock.h"

#include <thread>

namespace bam {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime MonotonicNow() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 WallTime when) override {
    // libstdc++ waits for system_clock deadlines with an absolute
    // CLOCK_REALTIME timeout, which the kernel re-evaluates when the clock is set.
    cv.wait_until(lock, when);
  }
};

}  // namespace

void Clock::SleepUntil(MonoTime when) {
  // sleep_until on steady_clock sleeps in clock_nanosleep(CLOCK_MONOTONIC)
  // and resumes after a signal handler until `when`.
  std::this_thread::sleep_until(when);
}

void Clock::WaitUntilMonotonic(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime when) {
  // A steady_clock deadline waits in pthread_cond_clockwait(CLOCK_MONOTONIC).
  cv.wait_until(lock, when);
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace bam
