/*
 * Turns what the lock server answers into report lines. CheckLockFunctions drives the rest: it
 * prints the group's timings, has ExamineLockServer gather the findings, words them with
 * LockFunctionLines and, where the probe passed, runs TestExclusion and words its outcome with
 * ExclusionLine. The two wording functions do no I/O and choose the mark of each line, so what
 * fails the command is decided there.
 */
#include "preflight/lock_functions.h"

#include <memory>

#include <fmt/format.h>

#include "base/duration_format.h"
#include "ha/lock_names.h"

namespace bam {
namespace {

constexpr std::string_view kStep = "database";
// One bound for both attempts: TestExclusion turns it into a single deadline, so a slow first
// TakeLock leaves less time for the second.
constexpr std::chrono::seconds kExclusionTimeout{10};

using Mark = ReportLine::Mark;

// Session one takes the test lock, session two tries it without waiting.
ExclusionFindings TestExclusion(LockSessions& sessions, std::string_view group, Clock& clock) {
  ExclusionFindings found;
  std::unique_ptr<LockSession> first, second;
  // The assignment inside the condition keeps the error for the caller. On an early return
  // `both_held` is still false, which then says nothing about exclusion.
  if ((found.failure = sessions.Open(&first))) return found;
  if ((found.failure = sessions.Open(&second))) return found;
  // The name is built from the first session's connection id, so that session has to be open
  // before this line.
  found.name = ProbeLockName(group, first->connection_id());
  const std::string& name = found.name;
  const MonoTime deadline = clock.MonotonicNow() + kExclusionTimeout;
  LockAnswer answer = LockAnswer::kNull;
  if ((found.failure = first->TakeLock(name, std::chrono::milliseconds(0), deadline, &answer))) return found;
  // Unless the first session really holds the lock, the second one's answer would prove nothing,
  // so this ends as a failed test and not as a verdict on exclusion.
  if (answer != LockAnswer::kTaken) {
    found.failure = Error::New("the first session could not take it");
    return found;
  }
  if ((found.failure = second->TakeLock(name, std::chrono::milliseconds(0), deadline, &answer))) return found;
  // `first` is still open and holding the lock here, so a second kTaken means that both hold it at
  // once.
  found.both_held = answer == LockAnswer::kTaken;
  return found;  // closing the sessions releases what they took
}

}  // namespace

std::vector<ReportLine> LockFunctionLines(const LockServerFindings& findings, std::string_view group) {
  // Without a session there is neither an identity nor a probe to word, so this line stands in for
  // all the others.
  if (findings.session) return {{Mark::kWarn, "lock functions: no lock session: " + findings.session.message()}};
  std::vector<ReportLine> lines;
  const LockProbe& probe = findings.probe;
  // Identity and probe are judged apart: an unreadable identity costs the description and the
  // topology warnings, but the probe's line still follows.
  if (findings.identity) {
    lines.push_back({Mark::kWarn, "lock server: its identity cannot be read: " + findings.identity.message()});
  } else {
    const ServerTopology& topology = findings.server.topology;
    lines.push_back({Mark::kOk, fmt::format("lock server: {}; {}", DescribeLockServer(findings.server),
                                            DescribeTopology(topology))});
    for (const TopologyWarning& warning : TopologyWarnings(findings)) {
      lines.push_back({warning.locks_unusable ? Mark::kFail : Mark::kWarn, warning.text});
    }
  }
  if (!probe.failure) {
    lines.push_back({Mark::kOk, fmt::format("lock functions: GET_LOCK, the ownership check and RELEASE_LOCK work "
                                            "for this login (lock group {})",
                                            group)});
  } else if (probe.refused()) {
    lines.push_back({Mark::kFail, fmt::format("lock functions: the server refuses {}: {}; with ha.enabled every "
                                              "check would run unguarded",
                                              probe.failed, probe.failure.message())});
  } else {
    lines.push_back({Mark::kWarn, fmt::format("lock functions: {} failed: {}", probe.failed, probe.failure.message())});
  }
  return lines;
}

ReportLine ExclusionLine(const ExclusionFindings& findings) {
  // Has to come before the look at `both_held`, whose default of false would otherwise turn an
  // unfinished test into an ok line.
  if (findings.failure) {
    return {Mark::kWarn, "lock exclusion: cannot be tested on two sessions: " + findings.failure.message()};
  }
  if (findings.both_held) {
    return {Mark::kFail, fmt::format("lock exclusion: two sessions of this login both took the lock {}: its locks "
                                     "do not exclude each other (a proxy that sends statements to several "
                                     "servers?), so every instance would run every check",
                                     findings.name)};
  }
  return {Mark::kOk, "lock exclusion: a second session cannot take a lock the first one holds"};
}

void CheckLockFunctions(LockSessions& sessions, std::string_view group, const HaSettings& settings, Clock& clock,
                        Report& report) {
  const auto print = [&](const ReportLine& line) {
    switch (line.mark) {
      case Mark::kOk: report.Ok(kStep, line.text); break;
      case Mark::kWarn: report.Warn(kStep, line.text); break;
      case Mark::kFail: report.Fail(kStep, line.text); break;
    }
  };
  print({Mark::kOk, fmt::format("lock group {}: ha.wait {}, ha.hold {}, ha.session_timeout {}", group,
                                FormatDuration(settings.Wait), FormatDuration(settings.Hold),
                                FormatDuration(settings.SessionTimeout))});
  const LockServerFindings findings = ExamineLockServer(sessions, group, clock);
  for (const ReportLine& line : LockFunctionLines(findings, group)) print(line);
  // The exclusion test needs sessions that open and functions that work; without them it would
  // only repeat the trouble already printed.
  if (findings.session || findings.probe.failure) return;
  print(ExclusionLine(TestExclusion(sessions, group, clock)));
}

}  // namespace bam
