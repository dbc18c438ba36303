// The service's whole life on the main thread: start-up in its fixed order,
// the wait for SIGINT or SIGTERM, and the orderly stop.
#pragma once

namespace bam {

// Runs start-up, waits for a stop signal and stops. Returns the exit status
// (0) after an orderly stop; a start-up failure ends the process with status 1.
int RunService();

}  // namespace bam
