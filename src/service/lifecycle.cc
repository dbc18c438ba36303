#include "service/lifecycle.h"

#include <csignal>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/host_name.h"
#include "base/logger.h"
#include "base/signal_queue.h"
#include "base/stop_deadline.h"
#include "base/systemd_notify.h"
#include "base/text_escape.h"
#include "base/tz_variable.h"
#include "database/database.h"
#include "database/topology.h"
#include "discord/discord.h"
#include "discord/refused_username.h"
#include "discord/webhook_client.h"
#include "resolve/resolution_watch.h"
#include "schedule/schedule.h"
#include "service/config.h"
#include "service/instance.h"
#include "service/lock_group.h"
#include "watch/check_watch.h"
#include "watch/status_line.h"

namespace bam {
namespace {

// A replica that lags alerts records already fixed on its primary.
void WarnOfReplica(Logger& log) {
  ServerTopology topology;
  if (Error err = ReadServerTopology(*db, SystemClock().MonotonicNow() + std::chrono::seconds(10), &topology)) {
    log.Logf("[WARN] What kind of server the database is cannot be read ({})", err.message());
    return;
  }
  if (!topology.refuses_writes()) return;
  std::string text(kReadOnlyWarning);
  text[0] = 'T';
  log.Log("[WARN] " + text);
}

}  // namespace

int RunService() {
  Logger& log = ServiceLogger();
  const WallTime started = SystemClock().Now();

  log.Log("[SERVICE] Starting Bind Agent Status Monitor (Dynamic Scheduling)...");
  if (const auto warning = TzWarning(std::getenv("TZ"), std::getenv("TZDIR"))) log.Log("[WARN] " + *warning);
  std::vector<std::string> unknown_keys;
  if (Error err = loadConfig(&unknown_keys)) log.Fatalf("[ERROR] Failed to load config: {}", err.message());
  for (const std::string& key : unknown_keys) log.Log(UnknownKeyRecord(key));
  Instance instance;
  if (Error err = InstanceOf(std::getenv(kInstanceVariable.data()), config.Instance, &instance)) {
    log.Fatalf("[ERROR] Refused {}", err.message());
  }
  if (!instance.name.empty()) log.Logf("[SERVICE] Instance {} ({})", instance.name, instance.source);
  if (!instance.overridden.empty()) {
    log.Logf("[WARN] instance.name {} is overridden by the unit's instance {}", EscapeControls(instance.overridden),
             instance.name);
  }
  const std::string& username = ChooseUsername(config.Discord, DefaultUsername);
  if (const auto why = RefusedUsername(username)) {
    log.Logf("[WARN] Discord will refuse the sender name \"{}\" ({}): every alert would fail", EscapeControls(username),
             *why);
  }
  // The webhook settings and the fallback URL are fixed before any check runs.
  if (Error err = InitDiscord(config.Discord)) {
    log.Fatalf("[ERROR] Failed to set up the webhook client: {}", err.message());
  }

  // Readiness and status for the service manager (NOTIFY_SOCKET); silent and
  // harmless without one. From here a fatal start-up also tells the
  // heartbeat monitor, where there is one.
  const SystemdNotifier notifier;
  CheckWatch watch({config.Heartbeat, config.Metrics, config.Database, instance.name}, ProcessHttpEnvironment(),
                   notifier, log, started, [] { return scheduler->NextDue(); });

  if (Error err = connectDatabase(config.Database)) {
    watch.Fatal(fmt::format("[ERROR] Failed to connect to database: {}", err.message()));
  }
  log.Log("[SERVICE] Database connected successfully");
  // With ha the lock server's look says this, among what it means for the locks.
  if (!config.Ha.Enabled) WarnOfReplica(log);

  // Outlive the scheduler's runs: Stop below waits for them.
  ServerLockSessions lock_sessions = LockSessionsOf(config);
  // Where the channel is to show fixed records, their alerts are kept and
  // the records read again.
  PoolRecordStates record_states(*db);
  const ResolveContext resolving{SystemClock(), ProcessZone(), log, ProcessWebhookClient(), record_states};
  std::optional<ResolutionWatch> resolution;
  if (const ResolvedMode mode = ResolvedModeOf(config.Discord); mode != ResolvedMode::kOff) {
    resolution.emplace(resolving, mode, config.Discord.ResolveWatch);
  }
  const CheckWiring wiring{
      .client = ProcessWebhookClient(),
      .host = HostOfInstance(HostName(), instance),
      .watcher = &watch,
      .tracker = resolution ? &*resolution : nullptr,
      .ha = SetUpLockGroup(config, lock_sessions, instance.name, log),
  };

  scheduler = std::make_unique<CronScheduler>(SystemClock());  // UTC
  if (Error err = setupDynamicSchedules(wiring)) {
    watch.Fatal(fmt::format("[ERROR] Failed to setup schedules: {}", err.message()));
  }
  log.Log("[SERVICE] All schedules configured successfully");
  log.Log("[SERVICE] To update schedules, restart the service");
  if (!scheduler->IsRunning()) scheduler->Start();
  if (Error err = watch.Scheduled(scheduler->JobCount())) {
    watch.Fatal(fmt::format("[ERROR] Failed to write metrics file: {}", err.message()));
  }

  // Until here SIGINT and SIGTERM keep their default action.
  SignalQueue& sigChan = SignalQueue::Subscribe({SIGINT, SIGTERM});
  log.Log("[SERVICE] Service is running. Press Ctrl+C to stop.");
  notifier.Notify("READY=1\nSTATUS=" + watch.StartupStatus(scheduler->JobCount(), scheduler->NextDue()));
  sigChan.Wait();
  ProcessStopDeadline().Begin(SystemClock().MonotonicNow());  // every wait of a check ends by its bound

  log.Log("[SERVICE] Shutting down gracefully...");
  notifier.Notify("STOPPING=1");
  // No record is read again from here; a check under way marks none.
  if (resolution) resolution->Stop();
  // Waits for every check under way to finish, each within the stop's bound.
  if (scheduler->IsRunning()) scheduler->Stop();
  log.Log("[SERVICE] Service stopped.");
  return 0;
}

}  // namespace bam
