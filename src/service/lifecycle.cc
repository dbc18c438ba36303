#include "service/lifecycle.h"

#include <csignal>

#include "base/logger.h"
#include "base/signal_queue.h"
#include "service/config.h"

namespace bam {

int runService() {
  Logger& log = ServiceLogger();

  log.Log("[SERVICE] Starting Bind Agent Status Monitor (Dynamic Scheduling)...");
  if (Error err = loadConfig()) log.Fatalf("[ERROR] Failed to load config: {}", err.message());

  // Until here SIGINT and SIGTERM keep their default action.
  SignalQueue& sigChan = SignalQueue::Subscribe({SIGINT, SIGTERM});
  log.Log("[SERVICE] Service is running. Press Ctrl+C to stop.");
  sigChan.Wait();

  log.Log("[SERVICE] Shutting down gracefully...");
  log.Log("[SERVICE] Service stopped.");
  return 0;
}

}  // namespace bam
