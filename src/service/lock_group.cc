#include "service/lock_group.h"

#include "base/stop_deadline.h"
#include "base/zone.h"
#include "discord/discord.h"
#include "discord/webhook_client.h"
#include "ha/lock_names.h"
#include "ha/startup.h"

namespace bam {

std::string LockGroupOf(const Config& settings) {
  // The webhook the alerts go to is part of what makes two instances one
  // deployment; only its hash goes into the lock names.
  return HaGroup(settings.Database.Name, ChooseWebhookURL(settings.Discord, "", DefaultWebhookURL),
                 settings.Ha.Group);
}

ServerLockSessions LockSessionsOf(const Config& settings) {
  return ServerLockSessions(settings.Database, SystemClock(), ProcessZone(), settings.Ha.SessionTimeout);
}

std::optional<HaContext> SetUpLockGroup(const Config& settings, LockSessions& sessions, std::string_view instance,
                                        Logger& logger) {
  if (!settings.Ha.Enabled) return std::nullopt;
  const std::string group = LockGroupOf(settings);
  const bool refused = ProbeLockServer(SystemClock(), logger, sessions, group, instance);
  return HaContext{SystemClock(), logger, settings.Ha, ProcessStopDeadline(), sessions, group, refused};
}

}  // namespace bam
