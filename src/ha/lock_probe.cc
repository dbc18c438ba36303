/*
 * Tests the advisory locks on one short-lived session and turns what it learns into warnings.
 * ExamineLockServer opens the session, reads the server's identity, runs the take, check and
 * release sequence and gathers the results. TopologyWarnings then works on those findings alone,
 * without asking the server again. Errors are stored in the findings rather than returned, so a
 * caller has to look at each of them.
 */
#include "ha/lock_probe.h"

#include <memory>

#include <fmt/format.h>

#include "base/text_escape.h"
#include "database/errors.h"
#include "ha/lock_names.h"

namespace bam {
namespace {

constexpr std::chrono::seconds kExamineTimeout{10};

LockProbe Failed(std::string function, Error why) { return LockProbe{std::move(function), std::move(why)}; }

}  // namespace

bool LockProbe::refused() const {
  // Without a failure this is false. The three codes listed tell of a session or its timing; an
  // error with another code counts as a refusal.
  return failure && !failure.Is(ErrorCode::kBadConnection) && !failure.Is(ErrorCode::kDeadlineExceeded) &&
         !failure.Is(ErrorCode::kIo);
}

std::string DescribeLockServer(const LockServer& server) {
  return fmt::format("{} (server_id {})", JoinHostPort(EscapeControls(server.hostname), server.port),
                     EscapeControls(server.server_id));
}

LockProbe ProbeLockFunctions(LockSession& session, std::string_view group, MonoTime deadline) {
  // The connection id keeps probes of the same group on one server apart, so the zero timeout
  // below is enough: no one else should be holding this name.
  const std::string name = ProbeLockName(group, session.connection_id());
  LockAnswer answer = LockAnswer::kNull;
  if (Error err = session.TakeLock(name, std::chrono::milliseconds(0), deadline, &answer)) {
    return Failed("GET_LOCK", err);
  }
  if (answer != LockAnswer::kTaken) {
    return Failed("GET_LOCK", Error::New(answer == LockAnswer::kBusy ? "it answered 0 for a free lock"
                                                                     : "it answered NULL"));
  }
  bool held = false;
  // A return from here on can leave the lock held; it goes when the caller closes the session.
  if (Error err = session.HoldsLock(name, deadline, &held)) return Failed("the ownership check", err);
  if (!held) return Failed("the ownership check", Error::New("IS_USED_LOCK does not name this session"));
  bool released = false;
  if (Error err = session.ReleaseLock(name, deadline, &released)) return Failed("RELEASE_LOCK", err);
  if (!released) return Failed("RELEASE_LOCK", Error::New("it answered that this session did not hold the lock"));
  return LockProbe{};
}

std::vector<TopologyWarning> TopologyWarnings(const LockServerFindings& findings) {
  // Without an identity the topology was never filled in, and nothing can be said about it.
  if (findings.session || findings.identity) return {};
  const ServerTopology& topology = findings.server.topology;
  const std::string server = DescribeLockServer(findings.server);
  std::vector<TopologyWarning> warnings;
  if (topology.refuses_writes()) {
    warnings.push_back({false, std::string(kReadOnlyWarning) +
                                   "; instances that lock on different replicas do not exclude each other"});
  }
  // These cases are tested independently, so a read-only Galera node gets two warnings.
  if (topology.galera()) {
    // Only a refused GET_LOCK makes locks unusable here. One that merely timed out, or a failed
    // release, leads to the node-local warning instead.
    if (findings.probe.refused() && findings.probe.failed == "GET_LOCK") {
      warnings.push_back({true, fmt::format("the lock server is {} and refuses GET_LOCK under wsrep_on=ON (as "
                                            "MariaDB 10.6.13 and 10.11.3 do): every check runs unguarded, and this "
                                            "is the cause of each check's \"running unguarded\" record",
                                            DescribeGaleraNode(topology))});
    } else {
      warnings.push_back({false, fmt::format("the lock server is {}: its locks are node-local, so every instance "
                                             "must lock on this same node, {}",
                                             DescribeGaleraNode(topology), server)});
    }
  }
  if (topology.group_replication()) {
    warnings.push_back({false, fmt::format("the lock server is a member of Group Replication group {}: its locks "
                                           "are member-local, so every instance must lock on this same member, {}",
                                           EscapeControls(topology.replication_group), server)});
  }
  return warnings;
}

LockServerFindings ExamineLockServer(LockSessions& sessions, std::string_view group, Clock& clock) {
  LockServerFindings found;
  std::unique_ptr<LockSession> session;
  if ((found.session = sessions.Open(&session))) return found;
  found.identity = session->Identity(clock.MonotonicNow() + kExamineTimeout, &found.server);
  // Runs even when the identity could not be read, with a fresh 10 s that its three exchanges
  // share, so a slow identity answer does not eat into the probe's time.
  found.probe = ProbeLockFunctions(*session, group, clock.MonotonicNow() + kExamineTimeout);
  return found;
}

}  // namespace bam
