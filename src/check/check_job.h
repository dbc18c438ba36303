// The two daily checks of every reset time: how many minutes after the
// reset each runs and the check type it reports. The schedule takes the
// check instants and its records from these, and the jobs pass the same
// values to the check, so the two cannot drift apart.
#pragma once

#include <string_view>

namespace bam {

struct CheckJob {
  int offset_minutes;
  std::string_view check_type;
};

inline constexpr CheckJob kFirstCheck{4, "First Check"};
inline constexpr CheckJob kSecondCheck{8, "Second Check"};

}  // namespace bam
