// bind-agent-monitor-check: the operator's pre-flight and test-alert
// command. Run from the service's working directory, it checks what the
// service would find at start-up and prints one line per finding.
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/standard_descriptors.h"
#include "base/version.h"
#include "preflight/options.h"
#include "preflight/preflight.h"

int main(int argc, char** argv) {
  // First of all: started with 0, 1 or 2 closed, the next file or socket
  // would take that number and the report would go into it.
  if (bam::Error err = bam::OpenClosedStandardDescriptors()) {
    fmt::print(stderr, "bind-agent-monitor-check: {}\n", err.message());
    return 1;
  }
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  bam::PreflightOptions options;
  if (bam::Error err = bam::ParsePreflightOptions(args, &options)) {
    const std::string_view synopsis = bam::kPreflightUsage.substr(0, bam::kPreflightUsage.find('\n') + 1);
    fmt::print(stderr, "bind-agent-monitor-check: {}\n{}", err.message(), synopsis);
    return 2;
  }
  if (options.Help) {
    fmt::print("{}", bam::kPreflightUsage);
    return 0;
  }
  if (options.Version) {
    fmt::print("bind-agent-monitor-check {}\n", bam::kProjectVersion);
    return 0;
  }
  bam::Report report(stdout);
  return bam::RunPreflight(options, bam::SystemClock(), report);
}
