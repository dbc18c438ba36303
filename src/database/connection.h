// One MariaDB/MySQL connection, driven through Connector/C's non-blocking
// calls: every exchange waits in poll on the connection's socket for at most
// the time left before its deadline, and a deadline that passes aborts the
// exchange and leaves the connection broken. One thread at a time; the pool
// hands a connection to one query at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/zone.h"
#include "base/error.h"
#include "database/scan.h"
#include "database/settings.h"

struct st_mysql;
struct st_mysql_stmt;

namespace bam {

class Connection {
 public:
  // Looks up settings.Host and connects to its addresses in turn (the next
  // when one refuses TCP) over TCP without TLS, logs in by one of the
  // allowed methods, names the default database when settings.Name is not
  // empty and sets utf8mb4, all before `deadline`. Date-time values travel as wall-clock
  // readings of `zone`, which must outlive the connection.
  static Error Open(const DatabaseSettings& settings, Clock& clock, const Zone& zone, MonoTime deadline,
                    std::unique_ptr<Connection>* out);

  // Closes the connection; a broken one is shut down first, so this never
  // waits on the peer.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql` (a plain text query without `args`, else a prepared statement
  // with `args` bound as text in the zone) and hands the result to `sink`.
  Error Query(MonoTime deadline, std::string_view sql, std::span<const QueryArgument> args, RowSink& sink);
  // The protocol's ping.
  Error Ping(MonoTime deadline);

  // Whether an idle connection still looks open: a non-blocking peek at its
  // socket sees neither the end of the stream nor unexpected data. A dead
  // one is marked broken.
  bool CheckAlive();
  // False once the connection broke or a deadline cut an exchange short.
  bool healthy() const { return !broken_; }
  // The connection's socket, for options of a user's own and for a shutdown
  // from another thread, which makes the exchange under way fail at once.
  int socket() const;
  // Whether the last query failed because the connection was found closed
  // before any of it was sent, so it may run again elsewhere.
  bool failed_before_sending() const { return failed_before_sending_; }

 private:
  Connection(st_mysql* mysql, Clock& clock, const Zone& zone) : mysql_(mysql), clock_(clock), zone_(zone) {}

  // Open at one numeric `address`; *unreachable tells whether its TCP
  // connection was refused or failed, so another address may be tried.
  static Error OpenAt(const std::string& address, const DatabaseSettings& settings, Clock& clock, const Zone& zone,
                      MonoTime deadline, std::unique_ptr<Connection>* out, bool* unreachable);

  // Runs one of Connector/C's non-blocking calls to its end: start(result,
  // handle, args...), then cont(result, handle, events) for as long as it
  // asks to wait. Returns false when the deadline passed first: the call has
  // then been aborted.
  template <class R, class H, class... P, class... A>
  bool Call(MonoTime deadline, int (*start)(R*, H*, P...), int (*cont)(R*, H*, int), R* result, H* handle,
            A... args) {
    const int status = start(result, handle, args...);
    return Drive(deadline, status, [&](int events) { return cont(result, handle, events); });
  }
  // Runs a started non-blocking call to its end. `status` is what the _start
  // call returned; cont(events) calls the matching _cont. Returns false when
  // the deadline passed first: the call has then been aborted.
  template <class Cont>
  bool Drive(MonoTime deadline, int status, Cont cont);
  // Waits for what `status` asks; returns the events for _cont, 0 at the deadline.
  int Wait(MonoTime deadline, int status);
  // Ends a suspended call at once by shutting the socket down.
  template <class Cont>
  void Abort(int status, Cont cont);

  Error TextQuery(MonoTime deadline, std::string_view sql, RowSink& sink);
  Error PreparedQuery(MonoTime deadline, std::string_view sql, std::span<const QueryArgument> args, RowSink& sink);
  Error ReadPreparedRows(st_mysql_stmt* stmt, RowSink& sink);
  // Closes `stmt` on the server (if the connection still works) and frees it.
  Error CloseStatement(MonoTime deadline, st_mysql_stmt* stmt);
  // Reads and drops any further result sets of the last text query.
  Error DrainResults(MonoTime deadline);

  // The error Connector/C reports on the connection (or on `stmt`); a client
  // error marks the connection broken.
  Error Failed();
  Error Failed(st_mysql_stmt* stmt);
  Error Failed(unsigned number, const char* sqlstate, const char* message);
  Error TimedOut();

  st_mysql* mysql_;
  Clock& clock_;
  const Zone& zone_;
  bool broken_ = false;
  bool failed_before_sending_ = false;
  bool aborted_while_dialing_ = false;  // the last abort came before TCP was set up
};

}  // namespace bam
