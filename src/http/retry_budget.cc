/*
 * Grants waits from a shared remainder under a mutex: with 5 s left, asking for 8 s yields 5 s.
 */
#include "http/retry_budget.h"

#include <algorithm>

namespace bam {

std::chrono::nanoseconds RetryBudget::Take(std::chrono::nanoseconds wait) {
  std::lock_guard<std::mutex> hold(mu_);
  const std::chrono::nanoseconds taken = std::clamp(wait, std::chrono::nanoseconds(0), left_);
  left_ -= taken;
  return taken;
}

}  // namespace bam
