/*
 * Exchanges with the server run as Connector/C start/cont pairs: Drive alternates between Wait,
 * which polls the socket, and the cont call until the status is 0, or has Abort cut the call off
 * at the deadline. Open resolves the host and tries its addresses through OpenAt; Query then picks
 * the text or the prepared path. Both paths store the whole result on the client before the sink
 * sees a row, so a slow sink does not hold up the network. The shared flag broken_ is never
 * cleared once set, and it decides how statements and the connection itself are torn down.
 */
#include "database/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <errmsg.h>
#include <mysql.h>

#include "database/date_time_text.h"
#include "database/errors.h"
#include "database/host_lookup.h"
#include "database/result_values.h"

namespace bam {
namespace {

// The only methods answered; mysql_clear_password and mysql_old_password
// (and any other) are refused before the password is used.
constexpr const char* kAllowedAuth = "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";
// Keep-alive probes on an idle connection start after this long.
constexpr int kKeepAliveSeconds = 15;
// How long the polite close of a healthy connection may take.
constexpr std::chrono::seconds kCloseTimeout{1};

void InitLibrary() {
  // mysql_library_init is not thread-safe, and mysql_init would otherwise call it implicitly;
  // call_once makes threads that open their first connections together wait for one
  // initialization.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Reads a stored text-protocol result into `sink`. No I/O.
Error ReadTextRows(MYSQL_RES* res, const Zone& zone, RowSink& sink) {
  const unsigned count = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  const std::vector<std::string> labels = Labels(fields, count);
  if (Error err = sink.Columns(labels)) return err;
  std::vector<ColumnValue> values(count);
  // The rows are already in memory, so a null row here means the end and cannot be a network
  // error.
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // The lengths belong to the row just fetched and must be read anew for each row. They also let
    // a value contain zero bytes.
    const unsigned long* lengths = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < count; ++i) {
      if (Error err = TextValue(fields[i], row[i], lengths[i], zone, &values[i])) return ScanError(i, labels[i], err);
    }
    // Stopping early is fine here: TextQuery still frees the result and drains what follows, so
    // the connection stays in step.
    if (Error err = sink.Row(values)) return err;
  }
  return Error();
}

}  // namespace

Error Connection::Open(const DatabaseSettings& settings, Clock& clock, const Zone& zone, MonoTime deadline,
                       std::unique_ptr<Connection>* out) {
  // Checked before OpenAt casts the port to unsigned, where -1 would become 4294967295.
  if (settings.Port < 1 || settings.Port > 65535) {
    return Errorf(ErrorCode::kInvalidArgument, "dial tcp {}: invalid port", JoinHostPort(settings.Host, settings.Port));
  }
  // Connector/C's own lookup would block without limit, so it is handed
  // addresses only; errors still name the host as configured.
  std::vector<std::string> addresses;
  if (Error err = LookupHost(settings.Host, clock, deadline, &addresses)) return err;
  Error err;
  // All addresses share one deadline. A time-out leaves `unreachable` false and so ends the loop,
  // as does a refused login; when every address is unreachable, the last one's error is returned.
  for (const std::string& address : addresses) {
    bool unreachable = false;
    err = OpenAt(address, settings, clock, zone, deadline, out, &unreachable);
    // Like Connector/C, the next address is tried when this one refuses TCP.
    if (!err || !unreachable) return err;
  }
  return err;
}

Error Connection::OpenAt(const std::string& address, const DatabaseSettings& settings, Clock& clock, const Zone& zone,
                         MonoTime deadline, std::unique_ptr<Connection>* out, bool* unreachable) {
  InitLibrary();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return Error::New("out of memory");
  // From here the Connection owns the handle, so every early return below closes it through the
  // destructor.
  std::unique_ptr<Connection> conn(new Connection(mysql, clock, zone));

  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned no_local_infile = 0;
  const my_bool no = 0;
  // The _start and _cont calls need this option set beforehand; 0 selects the default stack size
  // for suspended calls.
  mysql_optionsv(mysql, MYSQL_OPT_NONBLOCK, 0);
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &no);
  mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  // With 0 the client turns down a server's request to send it a local file, as LOAD DATA LOCAL
  // makes.
  mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth);

  MYSQL* connected = nullptr;
  const char* database = settings.Name.empty() ? nullptr : settings.Name.c_str();
  // Two outcomes are kept apart: a false return means the deadline passed, while a null
  // `connected` after a true return means that the library finished and failed.
  if (!conn->Call(deadline, mysql_real_connect_start, mysql_real_connect_cont, &connected, mysql, address.c_str(),
                  settings.User.c_str(), settings.Password.c_str(), database, static_cast<unsigned>(settings.Port),
                  nullptr, 0UL)) {
    // Host and port are named only if TCP was never set up; a deadline that passes during the
    // login gives the plain deadline error.
    return conn->aborted_while_dialing_ ? DialTimeout(settings.Host, settings.Port) : DeadlineExceeded();
  }
  if (connected == nullptr) {
    // Makes the destructor shut the socket down instead of attempting a polite close.
    conn->broken_ = true;
    // Only a failed socket or TCP connect sends Open on to the next address. A server error such
    // as 1045, access denied, would be the same everywhere and ends the search.
    const unsigned number = mysql_errno(mysql);
    *unreachable = number == CR_CONN_HOST_ERROR || number == CR_CONNECTION_ERROR;
    // The message texts live in the handle, which `conn` closes on return, so the error is built
    // from them first.
    return ConnectError(settings.Host, settings.Port, mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
  }

  const int fd = mysql_get_socket(mysql);
  const int on = 1;
  // Probing starts after 15 idle seconds and repeats every 15; the number of unanswered probes
  // allowed is left to the system's setting.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);

  DiscardRows discard;
  // `*out` is set only after this query succeeds; on failure `conn` is destroyed and the caller's
  // pointer stays as it was.
  if (Error err = conn->TextQuery(deadline, "SET NAMES utf8mb4", discard)) return err;
  *out = std::move(conn);
  return Error();
}

// A broken connection may have stopped in the middle of an exchange. After the shutdown, the quit
// command that mysql_close sends fails at once instead of blocking.
Connection::~Connection() {
  if (broken_) {
    const int fd = mysql_get_socket(mysql_);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    mysql_close(mysql_);
    return;
  }
  MYSQL* mysql = mysql_;
  // When the close takes longer than kCloseTimeout, Drive aborts it. The handle is freed once the
  // close has run to its end, so mysql_ must not be used after this.
  const int status = mysql_close_start(mysql);
  Drive(clock_.MonotonicNow() + kCloseTimeout, status, [mysql](int events) { return mysql_close_cont(mysql, events); });
}

template <class Cont>
bool Connection::Drive(MonoTime deadline, int status, Cont cont) {
  // A nonzero status is a mask of MYSQL_WAIT_ bits, and it can change from round to round: a query
  // may first ask for WRITE, then for READ, and return 0 when its reply is complete.
  while (status != 0) {
    const int events = Wait(deadline, status);
    if (events == 0) {
      Abort(status, cont);
      return false;
    }
    status = cont(events);
  }
  return true;
}

int Connection::Wait(MonoTime deadline, int status) {
  const int fd = mysql_get_socket(mysql_);
  pollfd pfd{fd, 0, 0};
  if (status & MYSQL_WAIT_READ) pfd.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) pfd.events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) pfd.events |= POLLPRI;
  while (true) {
    // The time left is computed anew on each round, so neither a signal nor a capped wait extends
    // the deadline.
    const MonoTime now = clock_.MonotonicNow();
    if (now >= deadline) return 0;
    // One wait lasts at most an hour, so the far deadline of start-up cannot overflow.
    std::chrono::nanoseconds left = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::hours(1));
    bool library_timeout = false;
    if (status & MYSQL_WAIT_TIMEOUT) {
      // The shorter limit wins. With 5 s to the deadline and a library time-out of 2 s, the wait
      // ends after 2 s with MYSQL_WAIT_TIMEOUT and the library reports its own failure; with a
      // library time-out of 10 s, the deadline ends the wait and 0 is returned.
      const std::chrono::milliseconds own(mysql_get_timeout_value_ms(mysql_));
      if (own <= left) {
        left = own;
        library_timeout = true;
      }
    }
    // 1.5 s becomes tv_sec 1 and tv_nsec 500000000. Keeping nanoseconds avoids a busy loop at the
    // end, where 0.4 ms cut to whole milliseconds would be a wait of 0.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
    const int ready = ppoll(&pfd, 1, &timeout, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    // On any other poll failure the awaited events are reported as ready, so that the library
    // touches the socket and finds the error itself.
    if (ready < 0) return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
    if (ready == 0) {
      if (library_timeout) return MYSQL_WAIT_TIMEOUT;
      continue;
    }
    int events = 0;
    if (pfd.revents & POLLIN) events |= MYSQL_WAIT_READ;
    if (pfd.revents & POLLOUT) events |= MYSQL_WAIT_WRITE;
    if (pfd.revents & POLLPRI) events |= MYSQL_WAIT_EXCEPT;
    // An error or hang-up ends whatever the call waits for; it sees why.
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) events |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    if (events != 0) return events;
  }
}

template <class Cont>
void Connection::Abort(int status, Cont cont) {
  broken_ = true;
  const int fd = mysql_get_socket(mysql_);
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  // getpeername fails while TCP is not yet connected, which tells a dial time-out from a later
  // one. It is asked before the shutdown, which could change the answer.
  aborted_while_dialing_ = fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  // The time-out event makes a suspended connect, read or write fail at
  // once, so the call unwinds and leaves nothing suspended.
  for (int i = 0; status != 0 && i < 100; ++i) {
    // The awaited bits are passed along with the time-out so that whichever wait is suspended
    // wakes up. The limit of 100 rounds ends the loop even if the call keeps asking to wait.
    status = cont(MYSQL_WAIT_TIMEOUT | (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)));
  }
}

Error Connection::Query(MonoTime deadline, std::string_view sql, std::span<const QueryArgument> args, RowSink& sink) {
  // Only the first send of either path, the text query or the prepare, may set this again; once a
  // prepare has succeeded, a lost connection no longer counts as unsent.
  failed_before_sending_ = false;
  // Without arguments the text goes out as it stands, so a ? in it is not a placeholder.
  if (args.empty()) return TextQuery(deadline, sql, sink);
  return PreparedQuery(deadline, sql, args, sink);
}

Error Connection::Ping(MonoTime deadline) {
  int result = 0;
  if (!Call(deadline, mysql_ping_start, mysql_ping_cont, &result, mysql_)) {
    return TimedOut();
  }
  if (result != 0) return Failed();
  return Error();
}

int Connection::socket() const { return mysql_get_socket(mysql_); }

// Valid only between exchanges. EAGAIN means silence, hence alive; 0 bytes mean the peer closed; a
// waiting byte is as bad, because the next query would take it for its own reply. MSG_PEEK leaves
// that byte in place.
bool Connection::CheckAlive() {
  const int fd = mysql_get_socket(mysql_);
  char byte;
  ssize_t n;
  do {
    n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  broken_ = true;
  return false;
}

Error Connection::TextQuery(MonoTime deadline, std::string_view sql, RowSink& sink) {
  int result = 0;
  if (!Call(deadline, mysql_real_query_start, mysql_real_query_cont, &result, mysql_, sql.data(),
            static_cast<unsigned long>(sql.size()))) {
    return TimedOut();
  }
  if (result != 0) {
    // Read before Failed, which folds this number and a connection lost while awaiting the reply
    // into the same "invalid connection" error. Only the former allows a repeat without the risk
    // of running the query twice.
    failed_before_sending_ = mysql_errno(mysql_) == CR_SERVER_GONE_ERROR;
    return Failed();
  }
  MYSQL_RES* res = nullptr;
  if (!Call(deadline, mysql_store_result_start, mysql_store_result_cont, &res, mysql_)) {
    return TimedOut();
  }
  Error err;
  // A null result has two meanings: with an error number set, reading failed; without one, the
  // statement has no result set, as with an UPDATE, and the sink gets an empty column list.
  if (res != nullptr) {
    err = ReadTextRows(res, zone_, sink);
    mysql_free_result(res);
  } else if (mysql_errno(mysql_) != 0) {
    return Failed();
  } else {
    err = sink.Columns({});
  }
  // Runs even after the sink failed, since results left unread would block the next command. The
  // sink's error takes precedence.
  Error drained = DrainResults(deadline);
  return err ? err : drained;
}

Error Connection::DrainResults(MonoTime deadline) {
  while (mysql_more_results(mysql_)) {
    int result = 0;
    if (!Call(deadline, mysql_next_result_start, mysql_next_result_cont, &result, mysql_)) {
      return TimedOut();
    }
    // Above 0 is an error, below 0 means no further result, and 0 means another one is ready and
    // must be stored before moving on.
    if (result > 0) return Failed();
    if (result < 0) break;
    MYSQL_RES* res = nullptr;
    if (!Call(deadline, mysql_store_result_start, mysql_store_result_cont, &res, mysql_)) {
      return TimedOut();
    }
    if (res != nullptr) {
      mysql_free_result(res);
    } else if (mysql_errno(mysql_) != 0) {
      return Failed();
    }
  }
  return Error();
}

Error Connection::PreparedQuery(MonoTime deadline, std::string_view sql, std::span<const QueryArgument> args,
                                RowSink& sink) {
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return Failed();
  // Every way out closes the statement; the first error wins.
  auto finish = [&](Error err) {
    // The argument `err` is complete by now, so Failed(stmt) has read the statement's error before
    // the close frees it.
    Error closed = CloseStatement(deadline, stmt);
    return err ? err : closed;
  };

  int result = 0;
  if (!Call(deadline, mysql_stmt_prepare_start, mysql_stmt_prepare_cont, &result, stmt, sql.data(),
            static_cast<unsigned long>(sql.size()))) {
    return finish(TimedOut());
  }
  if (result != 0) {
    failed_before_sending_ = mysql_stmt_errno(stmt) == CR_SERVER_GONE_ERROR;
    return finish(Failed(stmt));
  }
  // mysql_stmt_bind_param takes no length and reads one entry per placeholder: with two
  // placeholders and one argument it would run past `params`. The connection stays healthy after
  // this error.
  if (mysql_stmt_param_count(stmt) != args.size()) {
    return finish(Errorf(ErrorCode::kInvalidArgument, "sql: expected {} arguments, got {}",
                         mysql_stmt_param_count(stmt), args.size()));
  }

  // Date-times go as text, integers as themselves; the buffers stay put
  // until the statement has run.
  std::vector<std::string> texts(args.size());
  // All vectors get their final size up front, because `params` points into them and growth would
  // move the elements.
  std::vector<unsigned long> lengths(args.size());
  std::vector<long long> numbers(args.size());
  std::vector<MYSQL_BIND> params(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    params[i] = MYSQL_BIND{};
    // What is not an int64_t is taken to be a WallTime; std::get throws for any other alternative.
    if (const auto* number = std::get_if<int64_t>(&args[i])) {
      numbers[i] = *number;
      params[i].buffer_type = MYSQL_TYPE_LONGLONG;
      params[i].buffer = &numbers[i];
      continue;
    }
    texts[i] = FormatDateTimeArgument(std::get<WallTime>(args[i]), zone_);
    lengths[i] = texts[i].size();
    params[i].buffer_type = MYSQL_TYPE_STRING;
    params[i].buffer = texts[i].data();
    params[i].buffer_length = lengths[i];
    params[i].length = &lengths[i];
  }
  if (!params.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0) return finish(Failed(stmt));
  // Must precede the store below, which then records each column's longest value in the max_length
  // of the metadata that PreparedRow is built from.
  const my_bool update_max_length = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);

  if (!Call(deadline, mysql_stmt_execute_start, mysql_stmt_execute_cont, &result, stmt)) {
    return finish(TimedOut());
  }
  if (result != 0) return finish(Failed(stmt));
  if (!Call(deadline, mysql_stmt_store_result_start, mysql_stmt_store_result_cont, &result, stmt)) {
    return finish(TimedOut());
  }
  if (result != 0) return finish(Failed(stmt));
  return finish(ReadPreparedRows(stmt, sink));
}

Error Connection::ReadPreparedRows(MYSQL_STMT* stmt, RowSink& sink) {
  // As in TextQuery, null means either a failure or a statement without a result set, and the
  // error number decides.
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    if (mysql_stmt_errno(stmt) != 0) return Failed(stmt);
    return sink.Columns({});
  }
  const unsigned count = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  PreparedRow row(fields, count);
  Error err;
  if (count > 0 && mysql_stmt_bind_result(stmt, row.binds()) != 0) err = Failed(stmt);
  if (!err) err = sink.Columns(Labels(fields, count));
  std::vector<ColumnValue> values(count);
  while (!err) {
    const int fetched = mysql_stmt_fetch(stmt);
    if (fetched == MYSQL_NO_DATA) break;
    // Only 1 is an error. MYSQL_DATA_TRUNCATED falls through to the loop below, which deals with
    // the columns concerned.
    if (fetched == 1) {
      err = Failed(stmt);
      break;
    }
    // After a buffer grows, the binds are handed over again because the library keeps its own
    // copy; otherwise the next fetch would still write to the old buffer.
    for (unsigned i = 0; i < count && !err; ++i) {
      // A text longer than its buffer: fetch it whole into a larger one.
      if (row.Truncated(i) &&
          (mysql_stmt_fetch_column(stmt, row.Grow(i), i, 0) != 0 || mysql_stmt_bind_result(stmt, row.binds()) != 0)) {
        err = Failed(stmt);
        break;
      }
      row.Value(i, zone_, &values[i]);
    }
    if (!err) err = sink.Row(values);
  }
  // `fields` points into `meta`, so it is freed only after the last row.
  mysql_free_result(meta);
  return err;
}

Error Connection::CloseStatement(MonoTime deadline, MYSQL_STMT* stmt) {
  if (broken_) {
    // The socket is shut down, so closing sends nothing and waits for nothing.
    mysql_stmt_close(stmt);
    return Error();
  }
  my_bool result = 0;
  if (!Call(deadline, mysql_stmt_close_start, mysql_stmt_close_cont, &result, stmt)) {
    return TimedOut();
  }
  // The query may have delivered all its rows by now; it still fails with this error, and the
  // connection is not used again.
  if (result != 0) {
    broken_ = true;
    return InvalidConnection();
  }
  return Error();
}

Error Connection::Failed() { return Failed(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_)); }

Error Connection::Failed(MYSQL_STMT* stmt) {
  return Failed(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Error Connection::Failed(unsigned number, const char* sqlstate, const char* message) {
  // A server error such as 1062, duplicate key, leaves the connection usable; a client error
  // leaves the state of the exchange unknown.
  if (IsClientError(number)) broken_ = true;
  return ConnectorError(number, sqlstate, message);
}

Error Connection::TimedOut() {
  broken_ = true;
  return DeadlineExceeded();
}

}  // namespace bam
