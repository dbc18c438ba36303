/*
 * Plays a server's advisory locks with a map from lock name to the holder's connection id. Open
 * hands out sessions that refer back to the server, so it must outlive them. Each statement of a
 * session first passes through Begin, which journals it with Record and applies the test's fault,
 * and only then reads or changes the map. One mutex guards the server's state; the test's
 * callbacks are copied under it and called after it is released, so they can call the server
 * themselves.
 */
#include "support/fake_lock_server.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

namespace bam::testing {
namespace {

// The last part of a lock name: "run", "done", or the probe's id.
std::string Short(std::string_view name) {
  // "a:b:run" gives "run"; a name without a colon is kept whole.
  const size_t colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

}  // namespace

Error LostConnection() { return Error::New("invalid connection", ErrorCode::kBadConnection); }

class FakeLockSession final : public LockSession {
 public:
  FakeLockSession(FakeLockServer& server, int64_t id) : server_(server), id_(id) {}

  ~FakeLockSession() override {
    (void)server_.Record(id_, "close");
    // Taken only after Record has returned, because Record locks the same non-recursive mutex.
    std::lock_guard lock(server_.mu_);
    std::erase_if(server_.holders_, [&](const auto& entry) { return entry.second == id_; });
  }

  int64_t connection_id() const override { return id_; }

  // A free lock, or one this session already holds, is taken at once. Otherwise the answer is
  // kBusy, or comes from the wait script if there is one and the timeout is positive; no real time
  // is spent waiting here.
  Error TakeLock(std::string_view name, std::chrono::milliseconds timeout, MonoTime, LockAnswer* answer) override {
    const std::string key(name);
    if (Error err = Begin(fmt::format("GET_LOCK {} {}", Short(name), timeout.count()))) return err;
    FakeLockServer::WaitScript wait;
    {
      std::lock_guard lock(server_.mu_);
      const auto it = server_.holders_.find(key);
      // No count is kept for repeated takes, so a single ReleaseLock frees the lock.
      if (it == server_.holders_.end() || it->second == id_) {
        server_.holders_[key] = id_;
        *answer = LockAnswer::kTaken;
        return Error();
      }
      if (timeout.count() <= 0 || !server_.wait_) {
        *answer = LockAnswer::kBusy;
        return Error();
      }
      // Copied so that the script runs without the mutex; calling SetHolder or Release from it
      // would otherwise deadlock.
      wait = server_.wait_;
    }
    Error err = wait(id_, key, timeout, answer);
    // An interrupt during the wait outweighs the script's answer, even kTaken, and costs the
    // session its locks through Lose.
    if (interrupted_) err = LostConnection();
    if (err) return Lose(err);
    // Replaces whoever is still entered as holder, so a script that answers kTaken need not
    // release the lock first.
    if (*answer == LockAnswer::kTaken) server_.SetHolder(key, id_);
    return Error();
  }

  Error LockHolder(std::string_view name, MonoTime, std::optional<int64_t>* holder) override {
    if (Error err = Begin("IS_USED_LOCK " + Short(name))) return err;
    *holder = server_.Holder(std::string(name));
    return Error();
  }

  // A free lock has no holder, and an empty optional never equals an id, so the answer is then
  // false.
  Error HoldsLock(std::string_view name, MonoTime, bool* held) override {
    if (Error err = Begin("IS_OWNED " + Short(name))) return err;
    *held = server_.Holder(std::string(name)) == id_;
    return Error();
  }

  // A lock that is free or held by another session is left alone, and that is reported through
  // `released`, not as an error.
  Error ReleaseLock(std::string_view name, MonoTime, bool* released) override {
    if (Error err = Begin("RELEASE_LOCK " + Short(name))) return err;
    const std::string key(name);
    std::lock_guard lock(server_.mu_);
    const auto it = server_.holders_.find(key);
    *released = it != server_.holders_.end() && it->second == id_;
    if (*released) server_.holders_.erase(it);
    return Error();
  }

  // The value is only journaled; no session is ever closed for being idle.
  Error SetIdleTimeout(std::chrono::seconds idle, MonoTime) override {
    return Begin(fmt::format("WAIT_TIMEOUT {}", idle.count()));
  }

  Error Identity(MonoTime, LockServer* out) override {
    if (Error err = Begin("IDENTITY")) return err;
    std::lock_guard lock(server_.mu_);
    *out = server_.server_;
    return Error();
  }

  // May come from another thread while TakeLock is in the wait script, hence the atomic flag. The
  // flag is set before the journal entry, so a test that has awaited "interrupt" knows that later
  // statements fail. It neither wakes the script nor frees locks by itself.
  void Interrupt() override {
    interrupted_ = true;
    (void)server_.Record(id_, "interrupt");
  }

 private:
  // Journals `call` and fails it when the session is lost or a fault says so.
  Error Begin(const std::string& call) {
    // Journaled before the state is looked at, so attempts on a lost session show up in the
    // journal too.
    Error fault = server_.Record(id_, call);
    if (lost_ || interrupted_) return LostConnection();
    return fault ? Lose(fault) : Error();
  }

  // A client-side failure ends the session for good, its locks with it; a
  // server error leaves it working.
  Error Lose(const Error& err) {
    // Takes the server's mutex further down, so callers must not hold it.
    if (err.Is(ErrorCode::kServer)) return err;
    lost_ = true;
    std::lock_guard lock(server_.mu_);
    std::erase_if(server_.holders_, [&](const auto& entry) { return entry.second == id_; });
    return err;
  }

  FakeLockServer& server_;
  const int64_t id_;
  bool lost_ = false;
  std::atomic<bool> interrupted_{false};
};

Error FakeLockServer::Open(std::unique_ptr<LockSession>* out) {
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // With 2, two opens fail and the third succeeds; a negative value is never counted down. A
    // failed open uses up no id, so the first session still gets 42.
    if (failing_opens_ != 0) {
      if (failing_opens_ > 0) --failing_opens_;
      journal_.push_back("open failed");
      journal_grew_.notify_all();
      return Error::New("dial tcp 127.0.0.1:3306: connect: connection refused", ErrorCode::kIo);
    }
    id = next_id_++;
  }
  (void)Record(id, "open");
  *out = std::make_unique<FakeLockSession>(*this, id);
  return Error();
}

// Overwrites any present holder. The id need not belong to an open session, so a test can let an
// outsider hold a lock.
void FakeLockServer::SetHolder(const std::string& name, int64_t id) {
  std::lock_guard lock(mu_);
  holders_[name] = id;
}

void FakeLockServer::Release(const std::string& name) {
  std::lock_guard lock(mu_);
  holders_.erase(name);
}

std::optional<int64_t> FakeLockServer::Holder(const std::string& name) {
  std::lock_guard lock(mu_);
  const auto it = holders_.find(name);
  if (it == holders_.end()) return std::nullopt;
  return it->second;
}

void FakeLockServer::SetFailingOpens(int n) {
  std::lock_guard lock(mu_);
  failing_opens_ = n;
}

// An empty script makes contested locks answer kBusy at once; a wait already under way keeps the
// script it copied.
void FakeLockServer::SetWaitScript(WaitScript script) {
  std::lock_guard lock(mu_);
  wait_ = std::move(script);
}

void FakeLockServer::SetFault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
}

void FakeLockServer::SetServer(LockServer server) {
  std::lock_guard lock(mu_);
  server_ = std::move(server);
}

std::vector<std::string> FakeLockServer::Journal() {
  std::lock_guard lock(mu_);
  return journal_;
}

bool FakeLockServer::AwaitCalls(const std::string& text, int n) {
  std::unique_lock lock(mu_);
  // The condition is checked before the first wait, so entries written earlier count. The match is
  // by substring: "open" also counts "open failed".
  return journal_grew_.wait_for(lock, std::chrono::seconds(5), [&] {
    return std::count_if(journal_.begin(), journal_.end(),
                         [&](const std::string& call) { return call.find(text) != std::string::npos; }) >= n;
  });
}

// The entry is written and waiters are woken before the fault is consulted, so a statement that
// the fault rejects is in the journal as well.
Error FakeLockServer::Record(int64_t id, const std::string& call) {
  Fault fault;
  {
    std::lock_guard lock(mu_);
    journal_.push_back(fmt::format("{} {}", id, call));
    journal_grew_.notify_all();
    fault = fault_;
  }
  return fault ? fault(id, call) : Error();
}

ServerTopology GaleraNode(int64_t nodes) {
  ServerTopology topology;
  topology.wsrep_on = true;
  topology.cluster_size = nodes;
  return topology;
}

ServerTopology Replica() {
  // Both flags are set because on a MySQL server super_read_only implies read_only.
  ServerTopology topology;
  topology.read_only = true;
  topology.super_read_only = true;
  return topology;
}

ServerTopology GroupMember(std::string group) {
  ServerTopology topology;
  topology.replication_group = std::move(group);
  return topology;
}

}  // namespace bam::testing
