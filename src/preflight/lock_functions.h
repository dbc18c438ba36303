// The check command's look at the server's lock functions, which several
// instances coordinate on: whether GET_LOCK, the ownership check and
// RELEASE_LOCK work for this login on this server, which server that is and
// what kind (a replica, a Galera node, a Group Replication member), and
// whether a lock one session holds keeps a second session out. A server
// that refuses the functions, or lets two sessions hold one lock, fails the
// command: there several instances cannot work at all. Other lock trouble
// is a warning: the service would still alert, only unguarded. The lines
// belong to the step "database".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ha/lock_probe.h"
#include "ha/lock_sessions.h"
#include "ha/settings.h"
#include "preflight/report.h"

namespace bam {

struct ReportLine {
  enum class Mark { kOk, kWarn, kFail };
  Mark mark = Mark::kOk;
  std::string text;
};

// The lines for `findings`, `group` the lock group (HaGroup). Pure.
std::vector<ReportLine> LockFunctionLines(const LockServerFindings& findings, std::string_view group);

// What two sessions of their own showed: whether the second could take the
// test lock the first held, or why the test could not be made.
struct ExclusionFindings {
  std::string name;  // the test lock's
  Error failure;
  bool both_held = false;
};

// The line for an exclusion test. Pure.
ReportLine ExclusionLine(const ExclusionFindings& findings);

// Shows the group with `settings`' timings, examines the lock server through
// `sessions` (ExamineLockServer), tests exclusion on two sessions where the
// functions work, and prints the lines.
void CheckLockFunctions(LockSessions& sessions, std::string_view group, const HaSettings& settings, Clock& clock,
                        Report& report);

}  // namespace bam
