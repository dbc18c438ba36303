// A check run's budget of waits for transient webhook faults: 60 s in all,
// shared by the run's alerts and notices, so that a Discord that stays down
// costs a run about a minute, not minutes per alert. Once it is spent, each
// further delivery of the run gets one attempt only. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>

namespace bam {

inline constexpr std::chrono::seconds kRunRetryBudget{60};

class RetryBudget {
 public:
  explicit RetryBudget(std::chrono::nanoseconds total = kRunRetryBudget) : left_(total) {}
  RetryBudget(const RetryBudget&) = delete;
  RetryBudget& operator=(const RetryBudget&) = delete;

  // Takes `wait` from what is left and returns what it took: all of it
  // while enough is left, the rest when less is, zero once spent.
  std::chrono::nanoseconds Take(std::chrono::nanoseconds wait);

 private:
  std::mutex mu_;
  std::chrono::nanoseconds left_;
};

}  // namespace bam
