#include "preflight/lock_functions.h"

#include <fmt/format.h>

namespace bam {
namespace {

constexpr std::string_view kStep = "database";

}  // namespace

std::vector<ReportLine> LockFunctionLines(const LockServerFindings& findings, std::string_view group) {
  if (findings.session) return {{true, "lock functions: no lock session: " + findings.session.message()}};
  std::vector<ReportLine> lines;
  if (findings.identity) {
    lines.push_back({true, "lock server: its identity cannot be read: " + findings.identity.message()});
  } else {
    lines.push_back({false, "lock server: " + DescribeLockServer(findings.server)});
    if (findings.server.wsrep_on == true) {
      lines.push_back({true, "lock server: wsrep_on=ON: its locks are node-local, so every instance must lock on "
                             "this same node"});
    }
  }
  const LockProbe& probe = findings.probe;
  if (!probe.failure) {
    lines.push_back({false, fmt::format("lock functions: GET_LOCK, the ownership check and RELEASE_LOCK work for "
                                        "this login (lock group {})",
                                        group)});
  } else if (probe.refused()) {
    lines.push_back({true, fmt::format("lock functions: the server refuses {}: {}; with ha.enabled every check "
                                       "would run unguarded",
                                       probe.failed, probe.failure.message())});
  } else {
    lines.push_back({true, fmt::format("lock functions: {} failed: {}", probe.failed, probe.failure.message())});
  }
  return lines;
}

void CheckLockFunctions(LockSessions& sessions, std::string_view group, Clock& clock,
                        Report& report) {
  const LockServerFindings findings = ExamineLockServer(sessions, group, clock);
  for (const ReportLine& line : LockFunctionLines(findings, group)) {
    line.warn ? report.Warn(kStep, line.text) : report.Ok(kStep, line.text);
  }
}

}  // namespace bam
