/*
 * Examines the lock server once and turns the findings into log records. A missing session ends
 * the report, while an unreadable identity does not, since the probe's result still decides the
 * return value.
 */
#include "ha/startup.h"

#include <cctype>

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
    // False means "not refused", not "working": locks may still be had later.
    return false;
  }
  if (found.identity) {
    logger.Logf("[HA] \u26a0\ufe0f Lock group {}: the lock server's identity cannot be read ({})", named,
                found.identity.message());
  } else {
    logger.Logf("[HA] Lock group {} on {}", named, DescribeLockServer(found.server));
    for (TopologyWarning warning : TopologyWarnings(found)) {
      // The loop holds its own copy, so the text can be changed. The cast matters because toupper
      // is undefined for negative char values.
      warning.text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(warning.text[0])));
      logger.Log("[HA] \u26a0\ufe0f " + warning.text);
    }
  }
  const LockProbe& probe = found.probe;
  // Tested before the plain failure below, because only a refusal makes the caller give up on
  // locks.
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
