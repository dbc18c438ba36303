// The check command's look at the server's lock functions, which several
// instances coordinate on: whether GET_LOCK, the ownership check and
// RELEASE_LOCK work for this login on this server, which server that is,
// and a warning where its locks are node-local (a Galera node). Lock
// trouble never fails the command: the service would still alert, only
// unguarded. The lines belong to the step "database".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ha/lock_probe.h"
#include "ha/lock_sessions.h"
#include "preflight/report.h"

namespace bam {

struct ReportLine {
  bool warn = false;  // else ok
  std::string text;
};

// The lines for `findings`, `group` the lock group (HaGroup). Pure.
std::vector<ReportLine> LockFunctionLines(const LockServerFindings& findings, std::string_view group);

// Examines the lock server through `sessions` (ExamineLockServer) and
// prints the lines.
void CheckLockFunctions(LockSessions& sessions, std::string_view group, Clock& clock,
                        Report& report);

}  // namespace bam
