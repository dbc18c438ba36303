// Whether the server's lock functions work for this login: one session
// takes a lock no one else asks for, checks that it holds it and releases
// it; and which server the locks live on. Shared by the service's start-up
// and the check command, which tell of the findings each in its own way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "database/lock_session.h"
#include "ha/lock_sessions.h"

namespace bam {

struct LockProbe {
  // The function that failed ("GET_LOCK", "the ownership check",
  // "RELEASE_LOCK") and why; both empty when all three worked.
  std::string failed;
  Error failure;

  // Whether the server refused a function or answered it wrongly, as
  // opposed to a session that broke or timed out: then locks cannot be had
  // on this server at all.
  bool refused() const;
};

// "HOST:PORT (server_id N)", the host name with its control characters escaped.
std::string DescribeLockServer(const LockServer& server);

// GET_LOCK(probe, 0), the ownership check and RELEASE_LOCK on `session`, the
// probe lock named by `group` and the session's id, each exchange bounded by
// `deadline`; stops at the first that fails.
LockProbe ProbeLockFunctions(LockSession& session, std::string_view group, MonoTime deadline);

// What one lock session showed of its server.
struct LockServerFindings {
  Error session;   // opening the session; nothing else was tried when set
  Error identity;  // reading the server's identity
  LockServer server;
  LockProbe probe;
};

// What the lock server's topology means for the locks, one sentence each,
// in lower case: a read-only server (a replica), a Galera node (its locks are
// node-local; or it refuses GET_LOCK, so every check runs unguarded), a
// Group Replication member (its locks are member-local). None for a single
// read-write server, or when the identity could not be read.
struct TopologyWarning {
  bool locks_unusable = false;  // several instances cannot work here at all
  std::string text;
};
std::vector<TopologyWarning> TopologyWarnings(const LockServerFindings& findings);

// Opens a lock session, reads the server's identity, probes the lock
// functions and closes the session, each exchange within 10 s.
LockServerFindings ExamineLockServer(LockSessions& sessions, std::string_view group, Clock& clock);

}  // namespace bam
