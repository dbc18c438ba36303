// The process-wide entries of the stuck-agent check and of its alert: one
// run (see run.h) on the pool `db`, the system clock, the service logger and
// the process's webhook client, guarded by the lock server's locks where
// several instances share the checks (ha/guarded_check.h); and one record's
// alert through that client.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "check/alert_tracker.h"
#include "check/bind_agent.h"
#include "check/run.h"
#include "discord/webhook_client.h"
#include "ha/guarded_check.h"

namespace bam {

// Who watches the checks from outside the channel (the status line, a
// heartbeat monitor, the metrics file). Called from every run's thread at
// once.
class CheckWatcher {
 public:
  virtual ~CheckWatcher() = default;
  // A run begins, before anything of it.
  virtual void CheckStarted(std::string_view checkType) = 0;
  // A run's figures, once it has written its last record (an instance that
  // did not run it here: once its part is known).
  virtual void CheckEnded(const CheckOutcome& outcome) = 0;
};

// What the service wires into every check run beyond `db`: set once at
// start-up, before the scheduler starts, and only read afterwards, from
// every run's thread at once.
struct CheckWiring {
  const WebhookClient& client;  // every post of the runs
  std::string host;             // where the runs come from, named in the check-failure notice
  CheckWatcher* watcher = nullptr;  // none: nobody watches
  AlertTracker* tracker = nullptr;  // none: fixed records are not told to the channel
  // Several instances share the checks; none: this one runs every check.
  std::optional<HaContext> ha = std::nullopt;
};

// One run on the process-wide pool `db`. `checkType` is "First Check" or
// "Second Check"; `due` is the instant the run was scheduled for, from which
// its window is taken.
void checkBindAgentStatusForTime(int offsetMinutes, std::string_view checkType, WallTime due,
                                 const CheckWiring& wiring);

// The alert for `agent` alone, through the process's webhook client with
// the system clock, the process's local zone and the service logger, under
// `options`. Returns the client's own error, unwrapped, or none when posted.
Error sendDiscordAlert(BindAgent agent, std::string_view checkType, int minutesAfterReset,
                       const SendOptions& options = {});

}  // namespace bam
