// The connection pool and its one read query. Safe for concurrent use: each
// query takes a connection of its own from its start until its rows are
// read, so the pool opens as many as are needed and keeps at most 2 idle.
// Everything a query does, from taking a connection to reading the last row,
// is bounded by its deadline, an instant of the Clock's monotonic clock.
// The pool writes no log lines; its errors never hold the password.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/zone.h"
#include "database/scan.h"
#include "database/settings.h"

namespace bam {

class Connection;

class Pool {
 public:
  // How many idle connections are kept; one handed back beyond this is closed.
  static constexpr int kMaxIdle = 2;

  // Opens nothing yet. Date-time arguments and results are wall-clock
  // readings of `zone`; `clock` and `zone` must outlive the pool.
  Pool(DatabaseSettings settings, Clock& clock, const Zone& zone);
  // Closes the idle connections. No query may be running.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // How long Open may take in all.
  static constexpr std::chrono::seconds kOpenTimeout{30};

  // Asks the server for its version ("SELECT VERSION()") and pings it, on
  // one connection that then stays idle in the pool, all within
  // kOpenTimeout: a server that takes the connection and never answers
  // fails start-up with "context deadline exceeded".
  Error Open();
  // The version text the server gave Open; empty before Open succeeded.
  const std::string& ServerVersion() const { return version_; }
  // The settings the pool connects with.
  const DatabaseSettings& settings() const { return settings_; }

  // Runs `sql`, with one '?' per argument, and reads its rows into new
  // records of type R (see record.h), replacing *out. A query without
  // arguments goes as one plain text query; one with arguments is prepared,
  // executed with the arguments bound and closed. On failure *out is empty.
  template <class R>
  Error QueryRows(MonoTime deadline, std::string_view sql, std::span<const QueryArgument> args, std::vector<R>* out) {
    out->clear();
    RecordReader<R> reader(out);
    Error err = Query(deadline, sql, args, reader);
    if (err) out->clear();
    return err;
  }

  // QueryRows for any receiver of rows.
  Error Query(MonoTime deadline, std::string_view sql, std::span<const QueryArgument> args, RowSink& sink);

  // Connections open now (idle and in use), and idle now; for tests and benchmarks.
  int OpenConnections() const { return open_.load(); }
  int IdleConnections() const;

 private:
  // An idle connection that still looks alive, or else a new one.
  Error Take(MonoTime deadline, bool fresh, std::unique_ptr<Connection>* conn);
  // Keeps `conn` idle if it is healthy and there is room, else closes it.
  void Give(std::unique_ptr<Connection> conn);

  const DatabaseSettings settings_;
  Clock& clock_;
  const Zone& zone_;
  std::string version_;  // written by Open, before any query
  std::atomic<int> open_{0};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_, most recent last
};

}  // namespace bam
