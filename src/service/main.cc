// bind-agent-monitor: watches the bind-agent database and posts a Discord
// alert for every record that failed its daily reset. Takes no arguments.
#include <csignal>

#include <fmt/format.h>

#include "base/standard_descriptors.h"
#include "service/lifecycle.h"

int main() {
  // First of all: started with 0, 1 or 2 closed, the next file or socket
  // would take that number and the log records would go into it.
  if (bam::Error err = bam::OpenClosedStandardDescriptors()) {
    fmt::print(stderr, "bind-agent-monitor: {}\n", err.message());
    return 1;
  }
  // A write to a closed pipe or socket (a standard error without a reader, a
  // peer that went away) fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return bam::RunService();
}
