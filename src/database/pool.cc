#include "database/pool.h"

#include "database/connection.h"
#include "database/errors.h"

namespace bam {
namespace {

// How often one query may run: a connection found closed before anything of
// the query was sent is replaced; the last try is on a new connection.
constexpr int kAttempts = 3;

// Keeps the first value of the first row as text.
class FirstValue final : public RowSink {
 public:
  explicit FirstValue(std::string* value) : value_(value) {}
  Error Columns(std::span<const std::string>) override { return Error(); }
  Error Row(std::span<const ColumnValue> values) override {
    if (!seen_ && !values.empty()) *value_ = values[0].text;
    seen_ = true;
    return Error();
  }

 private:
  std::string* value_;
  bool seen_ = false;
};

}  // namespace

Pool::Pool(DatabaseSettings settings, Clock& clock, const Zone& zone)
    : settings_(std::move(settings)), clock_(clock), zone_(zone) {}

Pool::~Pool() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  open_ -= static_cast<int>(idle.size());
}

int Pool::IdleConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

Error Pool::Open() {
  const MonoTime deadline = clock_.MonotonicNow() + kOpenTimeout;
  std::unique_ptr<Connection> conn;
  if (Error err = Take(deadline, false, &conn)) return err;
  std::string text;
  FirstValue version(&text);
  Error err = conn->Query(deadline, "SELECT VERSION()", {}, version);
  if (!err) err = conn->Ping(deadline);
  Give(std::move(conn));
  if (!err) version_ = std::move(text);
  return err;
}

Error Pool::Query(MonoTime deadline, std::string_view sql, std::span<const QueryArgument> args, RowSink& sink) {
  for (int attempt = 0;; ++attempt) {
    if (clock_.MonotonicNow() >= deadline) return DeadlineExceeded();
    std::unique_ptr<Connection> conn;
    if (Error err = Take(deadline, attempt == kAttempts - 1, &conn)) return err;
    Error err = conn->Query(deadline, sql, args, sink);
    const bool again = err && conn->failed_before_sending() && attempt + 1 < kAttempts;
    Give(std::move(conn));
    if (!again) return err;
  }
}

Error Pool::Take(MonoTime deadline, bool fresh, std::unique_ptr<Connection>* conn) {
  while (!fresh) {
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      *conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if ((*conn)->CheckAlive()) return Error();
    // Closed by the server while idle: drop it (outside the lock) and try the next.
    conn->reset();
    --open_;
  }
  if (Error err = Connection::Open(settings_, clock_, zone_, deadline, conn)) return err;
  ++open_;
  return Error();
}

void Pool::Give(std::unique_ptr<Connection> conn) {
  if (conn->healthy()) {
    std::lock_guard lock(mu_);
    if (static_cast<int>(idle_.size()) < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();
  --open_;
}

}  // namespace bam
