#include "database/lock_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/text_escape.h"
#include "database/connection.h"
#include "database/errors.h"

namespace bam {
namespace {

// Keeps the first row of a result, each value as text (integers in decimal),
// NULL as none.
class FirstRow final : public RowSink {
 public:
  Error Columns(std::span<const std::string>) override { return Error(); }
  Error Row(std::span<const ColumnValue> values) override {
    if (seen_) return Error();
    seen_ = true;
    for (const ColumnValue& value : values) {
      if (value.kind == ColumnValue::Kind::kNull) {
        texts_.emplace_back();
        continue;
      }
      std::string text;
      if (Error err = Scan(value, &text)) return err;
      texts_.emplace_back(std::move(text));
    }
    return Error();
  }

  bool seen() const { return seen_; }
  // Column `i` of the first row; none for NULL or a missing column.
  std::optional<std::string> Text(size_t i) const { return i < texts_.size() ? texts_[i] : std::nullopt; }
  // Column `i` as an integer; none for NULL. An error when it is none of these.
  Error Integer(size_t i, std::optional<int64_t>* out) const {
    out->reset();
    if (!seen_ || i >= texts_.size()) return Error::New("sql: the lock statement returned no value");
    if (!texts_[i]) return Error();
    const std::string& text = *texts_[i];
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Errorf(ErrorCode::kInvalidArgument, "sql: the lock statement returned \"{}\"", EscapeControls(text));
    }
    *out = value;
    return Error();
  }

 private:
  bool seen_ = false;
  std::vector<std::optional<std::string>> texts_;
};

Error NotALockName(std::string_view name) {
  return Errorf(ErrorCode::kInvalidArgument, "lock name \"{}\" is not 1 to 64 lower-case ASCII characters",
                EscapeControls(name));
}

// A third of the session's timeout, in whole seconds, at least 1.
int KeepAliveSeconds(std::chrono::seconds session_timeout) {
  return static_cast<int>(std::max<int64_t>(1, session_timeout.count() / 3));
}

class ServerLockSession final : public LockSession, private StatementRunner {
 public:
  explicit ServerLockSession(std::unique_ptr<Connection> conn) : conn_(std::move(conn)), fd_(conn_->socket()) {}

  ~ServerLockSession() override {
    // No Interrupt may touch the socket once it is being closed.
    {
      std::lock_guard lock(mu_);
      fd_ = -1;
    }
    conn_.reset();
  }

  // Sets the session's limits and learns its id.
  Error Start(std::chrono::seconds session_timeout, MonoTime deadline) {
    // max_statement_time is MariaDB's; MySQL skips the /*M! */ part.
    const std::string limits = fmt::format("SET SESSION wait_timeout = {}/*M!, max_statement_time = 0*/",
                                           std::max<int64_t>(1, session_timeout.count()));
    DiscardRows discard;
    if (Error err = Run(deadline, limits, discard)) return err;
    FirstRow row;
    if (Error err = Run(deadline, "SELECT CONNECTION_ID()", row)) return err;
    std::optional<int64_t> id;
    if (Error err = row.Integer(0, &id)) return err;
    id_ = id.value_or(0);
    return Error();
  }

  int64_t connection_id() const override { return id_; }

  Error TakeLock(std::string_view name, std::chrono::milliseconds timeout, MonoTime deadline,
                 LockAnswer* answer) override {
    if (!IsLockName(name)) return NotALockName(name);
    const double seconds = static_cast<double>(std::max<int64_t>(0, timeout.count())) / 1000.0;
    std::optional<int64_t> value;
    if (Error err = Ask(deadline, fmt::format("SELECT GET_LOCK('{}', {:.3f})", name, seconds), &value)) return err;
    *answer = !value ? LockAnswer::kNull : *value == 1 ? LockAnswer::kTaken : LockAnswer::kBusy;
    return Error();
  }

  Error LockHolder(std::string_view name, MonoTime deadline, std::optional<int64_t>* holder) override {
    if (!IsLockName(name)) return NotALockName(name);
    return Ask(deadline, fmt::format("SELECT IS_USED_LOCK('{}')", name), holder);
  }

  Error HoldsLock(std::string_view name, MonoTime deadline, bool* held) override {
    if (!IsLockName(name)) return NotALockName(name);
    FirstRow row;
    if (Error err = Run(deadline, fmt::format("SELECT IS_USED_LOCK('{}') = CONNECTION_ID(), CONNECTION_ID()", name),
                        row)) {
      return err;
    }
    std::optional<int64_t> owned, id;
    if (Error err = row.Integer(0, &owned)) return err;
    if (Error err = row.Integer(1, &id)) return err;
    // NULL: nobody holds it. A different id: this is not the session that took it.
    *held = owned == 1 && id == id_;
    return Error();
  }

  Error SetIdleTimeout(std::chrono::seconds idle, MonoTime deadline) override {
    DiscardRows discard;
    return Run(deadline, fmt::format("SET SESSION wait_timeout = {}", std::max<int64_t>(1, idle.count())), discard);
  }

  Error ReleaseLock(std::string_view name, MonoTime deadline, bool* released) override {
    if (!IsLockName(name)) return NotALockName(name);
    std::optional<int64_t> value;
    if (Error err = Ask(deadline, fmt::format("SELECT RELEASE_LOCK('{}')", name), &value)) return err;
    *released = value == 1;
    return Error();
  }

  Error Identity(MonoTime deadline, LockServer* out) override {
    FirstRow row;
    if (Error err = Run(deadline, "SELECT @@hostname, @@port, @@server_id", row)) return err;
    std::optional<int64_t> port;
    if (Error err = row.Integer(1, &port)) return err;
    LockServer server;
    server.hostname = row.Text(0).value_or("");
    server.port = port.value_or(0);
    server.server_id = row.Text(2).value_or("");
    if (Error err = ReadServerTopology(*this, deadline, &server.topology)) return err;
    *out = std::move(server);
    return Error();
  }

  void Interrupt() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

 private:
  // One statement on the connection. A connection that broke once is never
  // used again: its locks are gone, and nothing may open it anew.
  Error Run(MonoTime deadline, std::string_view sql, RowSink& sink) override {
    if (!conn_->healthy()) return InvalidConnection();
    return conn_->Query(deadline, sql, {}, sink);
  }

  // A statement whose answer is one integer or NULL.
  Error Ask(MonoTime deadline, std::string_view sql, std::optional<int64_t>* value) {
    FirstRow row;
    if (Error err = Run(deadline, sql, row)) return err;
    return row.Integer(0, value);
  }

  std::unique_ptr<Connection> conn_;
  int64_t id_ = 0;
  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once closing
};

}  // namespace

bool IsLockName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-';
  });
}

Error OpenLockSession(const DatabaseSettings& settings, Clock& clock, const Zone& zone,
                      std::chrono::seconds session_timeout, MonoTime deadline, std::unique_ptr<LockSession>* out) {
  std::unique_ptr<Connection> conn;
  if (Error err = Connection::Open(settings, clock, zone, deadline, &conn)) return err;

  // A silent peer is noticed by the kernel within about session_timeout.
  const int fd = conn->socket();
  const int keep_alive = KeepAliveSeconds(session_timeout);
  const int probes = 3;
  const unsigned user_timeout_ms =
      static_cast<unsigned>(std::max<int64_t>(1, session_timeout.count()) * 1000);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_alive, sizeof keep_alive);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_alive, sizeof keep_alive);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);

  auto session = std::make_unique<ServerLockSession>(std::move(conn));
  if (Error err = session->Start(session_timeout, deadline)) return err;
  *out = std::move(session);
  return Error();
}

}  // namespace bam
