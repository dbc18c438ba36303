#include "ha/startup.h"

#include <fmt/format.h>

#include "ha/lock_probe.h"

namespace bam {

bool ProbeLockServer(Clock& clock, Logger& logger, LockSessions& sessions, std::string_view group,
                     std::string_view instance) {
  const LockServerFindings found = ExamineLockServer(sessions, group, clock);
  // How the records name the group.
  const std::string named = instance.empty() ? std::string(group) : fmt::format("{} of instance {}", group, instance);
  if (found.session) {
    logger.Logf("[HA] \u26a0\ufe0f Lock group {}: no lock session at start-up ({}); each check tries again", named,
                found.session.message());
    return false;
  }
  if (found.identity) {
    logger.Logf("[HA] \u26a0\ufe0f Lock group {}: the lock server's identity cannot be read ({})", named,
                found.identity.message());
  } else {
    logger.Logf("[HA] Lock group {} on {}", named, DescribeLockServer(found.server));
    if (found.server.wsrep_on == true) {
      logger.Logf("[HA] \u26a0\ufe0f The lock server runs with wsrep_on=ON: its locks are node-local, so every "
                  "instance must lock on this same node");
    }
  }
  const LockProbe& probe = found.probe;
  if (probe.refused()) {
    logger.Logf("[HA] \u26a0\ufe0f Lock group {}: the lock server refuses {} ({}); every check runs unguarded", named,
                probe.failed, probe.failure.message());
    return true;
  }
  if (probe.failure) {
    logger.Logf("[HA] \u26a0\ufe0f Lock group {}: {} failed at start-up ({}); each check tries again", named,
                probe.failed, probe.failure.message());
  }
  return false;
}

}  // namespace bam
