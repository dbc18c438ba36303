// A lock session: one dedicated connection for the server's named advisory
// locks (GET_LOCK, IS_USED_LOCK, RELEASE_LOCK), opened like the pool's
// connections but never part of the pool, never retried and never
// reconnected: its locks live exactly as long as this one server session, so
// any error on it means they may be gone. Every exchange is bounded by its
// deadline; Interrupt may be called from any thread, the rest from one
// thread at a time. Errors are the database layer's own and never hold the
// password.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/zone.h"
#include "database/settings.h"
#include "database/topology.h"

namespace bam {

// GET_LOCK's answers: 1 (taken), 0 (the wait ran out while another session
// held it), NULL (the server gave up on the wait, e.g. the session was killed).
enum class LockAnswer { kTaken, kBusy, kNull };

// Which server the locks live on. Text from the server as it came.
struct LockServer {
  std::string hostname;         // @@hostname
  int64_t port = 0;             // @@port
  std::string server_id;        // @@server_id
  ServerTopology topology;
};

class LockSession {
 public:
  virtual ~LockSession() = default;

  // This session's CONNECTION_ID() on the server.
  virtual int64_t connection_id() const = 0;

  // GET_LOCK(name, timeout): waits inside the server up to `timeout` (a
  // negative one counts as 0) for the lock. `deadline` bounds the whole
  // exchange and must lie beyond the timeout.
  virtual Error TakeLock(std::string_view name, std::chrono::milliseconds timeout, MonoTime deadline,
                         LockAnswer* answer) = 0;
  // IS_USED_LOCK(name): the connection id of its holder, none when it is free.
  virtual Error LockHolder(std::string_view name, MonoTime deadline, std::optional<int64_t>* holder) = 0;
  // Whether this very session holds `name`, asked in one statement
  // (IS_USED_LOCK(name) = CONNECTION_ID()), so a session replaced under the
  // same id after a restart never passes for the one that took it.
  virtual Error HoldsLock(std::string_view name, MonoTime deadline, bool* held) = 0;
  // RELEASE_LOCK(name); *released is false when this session did not hold it.
  virtual Error ReleaseLock(std::string_view name, MonoTime deadline, bool* released) = 0;
  // The server's identity and topology.
  virtual Error Identity(MonoTime deadline, LockServer* out) = 0;
  // Sets the session's wait_timeout to `idle` (at least 1 s): how long the
  // server keeps it, and its locks, while nothing is asked.
  virtual Error SetIdleTimeout(std::chrono::seconds idle, MonoTime deadline) = 0;

  // Shuts the socket down, so a wait inside the server (GET_LOCK) and every
  // later exchange fail at once with "invalid connection". Any thread.
  virtual void Interrupt() = 0;
};

// Whether `name` is a lock name this layer sends: 1 to 64 characters of
// lower-case ASCII letters, digits, ':', '_' and '-'. Others are refused
// (kInvalidArgument) without an exchange.
bool IsLockName(std::string_view name);

// Opens a lock session with the pool's settings and login rules (see
// Connection::Open), all before `deadline`, and sets its wait_timeout to
// `session_timeout` (at least 1 s) and its max_statement_time to 0, so a
// silent client loses its locks after that long and no statement limit cuts
// a lock wait short. TCP keep-alive probes start after a third of
// `session_timeout`, and TCP_USER_TIMEOUT ends the socket when what was sent
// stays unacknowledged for `session_timeout`. `clock` and `zone` must
// outlive the session.
Error OpenLockSession(const DatabaseSettings& settings, Clock& clock, const Zone& zone,
                      std::chrono::seconds session_timeout, MonoTime deadline, std::unique_ptr<LockSession>* out);

}  // namespace bam
