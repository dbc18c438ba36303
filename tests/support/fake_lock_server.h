// A lock server in memory for tests of what coordinates over advisory
// locks: named locks with their holders, shared by the sessions it opens
// (connection ids from 42 on; other holders are set by hand), each lock
// freed when its session closes. Every call is written to a journal, as
// "42 GET_LOCK run 900000" (the last part of the name; a timeout in ms). A
// GET_LOCK that would wait runs the test's `on_wait` instead, which stands
// for whatever happens on the server meanwhile. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/lock_session.h"
#include "database/topology.h"
#include "ha/lock_sessions.h"

namespace bam::testing {

class FakeLockServer final : public LockSessions {
 public:
  // What a waiting GET_LOCK of session `id` on `name` sees, with the timeout
  // it asked for. Called without the server's lock held; it may call
  // SetHolder, Release or anything else of the server.
  using WaitScript = std::function<Error(int64_t id, const std::string& name, std::chrono::milliseconds timeout,
                                         LockAnswer* answer)>;
  // Called before every statement of session `id`; an error fails the
  // statement (and, like any lost session, every later one).
  using Fault = std::function<Error(int64_t id, const std::string& call)>;

  // Opens a new session; fails (as a refused connect) while
  // failing_opens() is not 0, counting down from a positive value.
  Error Open(std::unique_ptr<LockSession>* out) override;

  void SetHolder(const std::string& name, int64_t id);
  void Release(const std::string& name);
  std::optional<int64_t> Holder(const std::string& name);

  void SetFailingOpens(int n);  // -1: every open fails
  void SetWaitScript(WaitScript script);
  void SetFault(Fault fault);
  void SetServer(LockServer server);

  std::vector<std::string> Journal();
  // Waits (really, up to 5 s) until the journal holds `n` entries that
  // contain `text`; returns whether it does.
  bool AwaitCalls(const std::string& text, int n);

 private:
  friend class FakeLockSession;
  // Writes `call` for session `id`; returns the fault for it, if any.
  Error Record(int64_t id, const std::string& call);

  std::mutex mu_;
  std::condition_variable journal_grew_;
  std::map<std::string, int64_t> holders_;
  std::vector<std::string> journal_;
  int64_t next_id_ = 42;
  int failing_opens_ = 0;
  WaitScript wait_;
  Fault fault_;
  LockServer server_{"db1", 3306, "1", {}};
};

// The error of a lost session: "invalid connection" (kBadConnection).
Error LostConnection();

// Server topologies for the lock server's identity: a node of a Galera
// cluster of `nodes`, a replica (read_only and super_read_only on), a
// member of Group Replication group `group`.
ServerTopology GaleraNode(int64_t nodes);
ServerTopology Replica();
ServerTopology GroupMember(std::string group);

}  // namespace bam::testing
