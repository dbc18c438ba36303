// bind-agent-monitor: watches the bind-agent database and posts a Discord
// alert for every record that failed its daily reset. Takes no arguments.
#include <csignal>

#include "service/lifecycle.h"

int main() {
  // A write to a closed pipe or socket (a standard error without a reader, a
  // peer that went away) fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return bam::RunService();
}
