// The lock session against the private MariaDB server: taking, holding,
// checking and releasing a lock; a second session waiting inside the
// server; the interrupt; a session killed, cut or frozen showing as a lost
// lock and never as a silent reconnect; its socket options and its errors.
#include "database/lock_session.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/named_zone.h"
#include "support/tcp_proxy.h"
#include "support/test_database.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::TcpProxy;
using testing::TestDatabase;

// Drives lock sessions on real server connections and checks each answer from a second session or
// from the server's own process list. Small wrappers turn a failed exchange into a test failure
// and return the plain answer, while tests that expect an error call the session directly. Losses
// are provoked by a kill, a proxy that cuts or freezes the link, or an interrupt, and a lost
// session must then keep failing while another one gets the lock. Lock names differ between cases
// because the server frees a closed session's locks with a delay.
MonoTime In(std::chrono::milliseconds d) { return SystemClock().MonotonicNow() + d; }
// For exchanges that should answer at once; ten seconds only keep a hang from blocking the run.
MonoTime Soon() { return In(10s); }

// Returns null after recording a failure when the open fails, so callers assert on the pointer
// before using it.
std::unique_ptr<LockSession> Open(const DatabaseSettings& settings, std::chrono::seconds session_timeout = 30s) {
  std::unique_ptr<LockSession> session;
  Error err = OpenLockSession(settings, SystemClock(), testing::UtcZone(), session_timeout, Soon(), &session);
  EXPECT_TRUE(err.ok()) << err.message();
  return session;
}

// The exchange's deadline lies 10 s beyond the lock timeout, so the server's answer comes before
// the client gives up: a 300 ms wait gets 10.3 s, and a timeout of -5000 ms still leaves 5 s. The
// answer starts as kNull, which matches neither kTaken nor kBusy if nothing sets it.
LockAnswer Take(LockSession& session, std::string_view name, std::chrono::milliseconds timeout = 0ms) {
  LockAnswer answer = LockAnswer::kNull;
  Error err = session.TakeLock(name, timeout, In(timeout + 10s), &answer);
  EXPECT_TRUE(err.ok()) << err.message();
  return answer;
}

// Gives the connection id of the session that has the lock, or nullopt when it is free. Any
// session may ask, not just the holder.
std::optional<int64_t> Holder(LockSession& session, std::string_view name) {
  std::optional<int64_t> holder;
  Error err = session.LockHolder(name, Soon(), &holder);
  EXPECT_TRUE(err.ok()) << err.message();
  return holder;
}

bool Holds(LockSession& session, std::string_view name) {
  bool held = false;
  Error err = session.HoldsLock(name, Soon(), &held);
  EXPECT_TRUE(err.ok()) << err.message();
  return held;
}

// Waits (up to 5 s) until connection `id` waits for a lock inside the server.
bool AwaitLockWait(TestDatabase& tdb, int64_t id) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    // MariaDB shows this state for a thread blocked in GET_LOCK, so a row means that the wait has
    // really begun on the server.
    if (!tdb.Query("SELECT 1 FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND ID = " +
                   std::to_string(id))
             .empty()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The test process's TCP sockets connected to 127.0.0.1:`port`.
std::vector<int> SocketsTo(int port) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    // The entries "." and ".." become 0 here, and the test for fd > 2 drops them along with the
    // standard streams.
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // getpeername fails for files, pipes, listening sockets and the directory's own descriptor,
    // which leaves connected sockets; the family and port then pick those to the server.
    if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      fds.push_back(fd);
    }
  }
  closedir(dir);
  return fds;
}

// Stays 0 when the option cannot be read, which no expected value equals.
int TcpOption(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(fd, IPPROTO_TCP, option, &value, &length);
  return value;
}

TEST(LockSessionTest, TakesHoldsChecksAndReleasesALock) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  const DatabaseSettings settings = tdb.Settings(tdb.OwnAccount());
  auto a = Open(settings);
  auto b = Open(settings);
  ASSERT_TRUE(a && b);
  // The server lists exactly these two for the account, the earlier connection first.
  EXPECT_EQ(tdb.ConnectionIds(settings.User), (std::vector<int64_t>{a->connection_id(), b->connection_id()}));
  const std::string name = "bam:test:take";

  EXPECT_EQ(Holder(*b, name), std::nullopt);
  EXPECT_FALSE(Holds(*a, name));
  EXPECT_EQ(Take(*a, name), LockAnswer::kTaken);
  EXPECT_TRUE(Holds(*a, name));
  EXPECT_EQ(Holder(*b, name), a->connection_id());
  EXPECT_FALSE(Holds(*b, name));
  EXPECT_EQ(Take(*b, name), LockAnswer::kBusy);
  // A negative timeout counts as none: no wait, and not MariaDB's NULL.
  EXPECT_EQ(Take(*b, name, -5000ms), LockAnswer::kBusy);
  // A wait that runs out answers 0 after about its timeout.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Take(*b, name, 300ms), LockAnswer::kBusy);
  // 50 ms below the requested wait, to allow for timer tolerance; an answer that did not wait at
  // all would still fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  bool released = false;
  ASSERT_TRUE(b->ReleaseLock(name, Soon(), &released).ok());
  EXPECT_FALSE(released) << "a session released a lock it did not hold";
  ASSERT_TRUE(a->ReleaseLock(name, Soon(), &released).ok());
  EXPECT_TRUE(released);
  // Releasing a lock that is no longer held is an ordinary false answer, not an error.
  ASSERT_TRUE(a->ReleaseLock(name, Soon(), &released).ok());
  EXPECT_FALSE(released);
  EXPECT_EQ(Holder(*b, name), std::nullopt);
  // Only a lock that is free on the server can be taken here, so the release is proved from the
  // other side.
  EXPECT_EQ(Take(*b, name), LockAnswer::kTaken);
}

TEST(LockSessionTest, SessionSetsItsTimeoutsOnTheServerAndTheSocket) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  // A login whose statements the server cuts after 0.3 s by default.
  const std::string user = tdb.name() + "_mst";
  // The login needs a grant on the test database, since the session opens with that database
  // selected.
  ASSERT_TRUE(tdb.Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'mst-pw' WITH MAX_STATEMENT_TIME 0.3; "
                       "GRANT SELECT ON `" + tdb.name() + "`.* TO '" + user + "'@'127.0.0.1'"));
  // Drops the account even when an ASSERT leaves the test early. It is declared after tdb, which
  // it refers to, and before the sessions, so those close first.
  struct DropUser {
    TestDatabase& tdb;
    std::string user;
    ~DropUser() { tdb.Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'"); }
  } drop{tdb, user};
  // The test database may have sockets of its own to this port; remembering them keeps them out of
  // the comparison below.
  const std::vector<int> before = SocketsTo(tdb.port());
  auto holder = Open(tdb.Settings(tdb.OwnAccount()));
  // A session timeout other than the holder's, so that the two sockets can be told apart by their
  // options.
  auto waiter = Open(tdb.Settings({user, "mst-pw"}), 9s);
  ASSERT_TRUE(holder && waiter);
  ASSERT_EQ(Take(*holder, "bam:test:limits"), LockAnswer::kTaken);
  // The wait runs its full second: max_statement_time is 0 on the session.
  EXPECT_EQ(Take(*waiter, "bam:test:limits", 1000ms), LockAnswer::kBusy);

  // Both sessions' sockets: keep-alive after a third of the session
  // timeout, TCP_USER_TIMEOUT of the session timeout.
  std::vector<std::pair<int, int>> options;
  for (int fd : SocketsTo(tdb.port())) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    options.emplace_back(TcpOption(fd, TCP_KEEPIDLE), TcpOption(fd, TCP_USER_TIMEOUT));
  }
  // Descriptor numbers follow no useful order, so the pairs are sorted by keep-alive time before
  // they are compared.
  std::sort(options.begin(), options.end());
  // The waiter's 9 s give 9 / 3 = 3 s of idle time and 9000 ms; the holder's 30 s give 10 s and
  // 30000 ms.
  EXPECT_EQ(options, (std::vector<std::pair<int, int>>{{3, 9000}, {10, 30000}}));
}

TEST(LockSessionTest, WaitInsideTheServerEndsWhenTheHolderClosesOrAtAnInterrupt) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  const DatabaseSettings settings = tdb.Settings(tdb.OwnAccount());
  struct Case {
    std::string what;
    bool interrupt;
    std::string error;  // of the wait
    // A name per case: the server frees the lock of the last case's session
    // only once it has handled that session's close, which can come later.
    std::string lock;
  };
  const Case cases[] = {
      {"the holder closes", false, "", "bam:test:wait-close"},
      {"an interrupt from another thread", true, "invalid connection", "bam:test:wait-interrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto holder = Open(settings);
    auto waiter = Open(settings);
    ASSERT_TRUE(holder && waiter);
    const std::string& name = c.lock;
    ASSERT_EQ(Take(*holder, name), LockAnswer::kTaken);

    // Written by the waiting thread and read by this one without a lock, which is sound only after
    // the join at the end of the inner block.
    LockAnswer answer = LockAnswer::kNull;
    Error err;
    std::chrono::steady_clock::time_point event, answered;
    {
      // A jthread joins in its destructor, so leaving the block waits for the answer, also when
      // the ASSERT inside it returns early.
      std::jthread wait([&] {
        err = waiter->TakeLock(name, 20s, In(30s), &answer);
        answered = std::chrono::steady_clock::now();
      });
      // Acting before the server has queued the wait would test a lock that was free from the
      // start, or an interrupt ahead of the exchange.
      ASSERT_TRUE(AwaitLockWait(tdb, waiter->connection_id()));
      event = std::chrono::steady_clock::now();
      // Interrupt is called here while the other thread is still inside TakeLock on the same
      // session. In the other case destroying the holder closes its connection, and the server
      // then hands the lock to the waiter.
      c.interrupt ? waiter->Interrupt() : holder.reset();
    }
    EXPECT_EQ(err.message(), c.error);
    // The wait could have lasted 20 s, so an end within 2 s shows that the event caused it.
    EXPECT_LT(answered - event, 2s) << "the wait outlasted its end";
    if (c.interrupt) {
      // Every later exchange fails at once too.
      std::optional<int64_t> seen;
      EXPECT_EQ(waiter->LockHolder(name, Soon(), &seen).message(), "invalid connection");
    } else {
      EXPECT_EQ(answer, LockAnswer::kTaken);
      EXPECT_TRUE(Holds(*waiter, name));
    }
  }
  // An interrupt before any exchange fails the next one at once.
  auto early = Open(settings);
  ASSERT_TRUE(early);
  // The interrupt is remembered by the session: it need not find an exchange in progress to take
  // effect.
  early->Interrupt();
  LockAnswer answer;
  EXPECT_EQ(early->TakeLock("bam:test:early", 30s, In(40s), &answer).message(), "invalid connection");
}

TEST(LockSessionTest, LostSessionIsALostLockNeverASilentReconnect) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  const DatabaseSettings direct = tdb.Settings(tdb.OwnAccount());
  struct Case {
    std::string what;
    bool through_proxy;
    std::string lock;  // one per case, as above
  };
  const Case cases[] = {
      {"killed on the server", false, "bam:test:lost-killed"},
      // A reset link is what a server that restarts or crashes leaves behind.
      {"link reset", true, "bam:test:lost-reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TcpProxy proxy(tdb.port());
    ASSERT_TRUE(proxy.ok());
    DatabaseSettings settings = direct;
    // Only the holder goes through the proxy. The other session connects directly, so the cut
    // cannot touch it.
    if (c.through_proxy) settings.Port = proxy.port();
    auto holder = Open(settings);
    auto other = Open(direct);
    ASSERT_TRUE(holder && other);
    const std::string& name = c.lock;
    ASSERT_EQ(Take(*holder, name), LockAnswer::kTaken);
    const int64_t id = holder->connection_id();
    if (c.through_proxy) {
      proxy.Cut();
    } else {
      ASSERT_TRUE(tdb.Exec("KILL CONNECTION " + std::to_string(id)));
    }
    // The lock is free for another session; the lost one says so on every call.
    EXPECT_EQ(Take(*other, name, 5000ms), LockAnswer::kTaken);
    // Asked twice, because a session that reconnected after its first failure would answer the
    // second call.
    for (int i = 0; i < 2; ++i) {
      bool held = true;
      Error err = holder->HoldsLock(name, Soon(), &held);
      EXPECT_EQ(err.message(), "invalid connection") << "call " << i;
    }
    // The id stays that of the lost connection; a new one would mean that the session had been
    // replaced.
    EXPECT_EQ(holder->connection_id(), id);
    // Both sessions use this account, so a reconnected holder would appear as a second id.
    EXPECT_EQ(tdb.ConnectionIds(direct.User), std::vector<int64_t>{other->connection_id()})
        << "the lost session came back";
  }
}

TEST(LockSessionTest, FrozenLinkLosesTheLockAfterTheSessionTimeout) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  TcpProxy proxy(tdb.port());
  ASSERT_TRUE(proxy.ok());
  DatabaseSettings through = tdb.Settings(tdb.OwnAccount());
  through.Port = proxy.port();
  // The short timeout is the holder's alone; the standby keeps 30 s and connects directly, so that
  // only the frozen side can expire.
  auto holder = Open(through, 2s);
  auto standby = Open(tdb.Settings(tdb.OwnAccount()));
  ASSERT_TRUE(holder && standby);
  const std::string name = "bam:test:frozen";
  ASSERT_EQ(Take(*holder, name), LockAnswer::kTaken);

  proxy.Freeze();
  const auto frozen = std::chrono::steady_clock::now();
  // The lock comes free only when the server gives up the silent session, so this wait of up to 20
  // s measures how long that takes.
  EXPECT_EQ(Take(*standby, name, 20000ms), LockAnswer::kTaken);
  const auto waited = std::chrono::steady_clock::now() - frozen;
  std::cout << "the standby got the lock " << std::chrono::duration<double>(waited).count()
            << " s after the freeze (session timeout 2 s)\n";
  // The lower bound matters for safety: a lock freed well before the 2 s would pass to the standby
  // while the holder may still count on it. It sits 500 ms under the timeout for tolerance.
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 10s);
  // The frozen holder learns it at its exchange's deadline.
  bool held = true;
  EXPECT_EQ(holder->HoldsLock(name, In(300ms), &held).message(), "context deadline exceeded");
  proxy.Thaw();
  // The link carries data again, yet the session stays lost, for its lock now belongs to the
  // standby.
  EXPECT_EQ(holder->HoldsLock(name, Soon(), &held).message(), "invalid connection");
}

TEST(LockSessionTest, IdentityIsTheServers) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  auto session = Open(tdb.Settings(tdb.OwnAccount()));
  ASSERT_TRUE(session);
  LockServer server;
  ASSERT_TRUE(session->Identity(Soon(), &server).ok());
  const auto expected = tdb.Query("SELECT @@hostname, @@port, @@server_id");
  ASSERT_EQ(expected.size(), 1u);
  // A NULL from the server turns into "?", which makes the comparison fail instead of throwing.
  EXPECT_EQ(server.hostname, expected[0][0].value_or("?"));
  EXPECT_EQ(server.port, tdb.port());
  EXPECT_EQ(server.server_id, expected[0][2].value_or("?"));
  // Debian's MariaDB has Galera support built in and off, and no
  // super_read_only or Group Replication.
  EXPECT_EQ(server.topology.wsrep_on, std::optional<bool>(false));
  EXPECT_FALSE(server.topology.read_only);
  EXPECT_EQ(server.topology.super_read_only, std::nullopt);
  EXPECT_EQ(server.topology.replication_group, "");
}

TEST(LockSessionTest, OpenErrorsAreTheDatabaseLayersWithoutThePassword) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  DatabaseSettings wrong = tdb.Settings(tdb.OwnAccount());
  wrong.Password = "Wr0ng-Secret-xyzzy";
  DatabaseSettings no_database = tdb.Settings(tdb.OwnAccount());
  // This account has rights on its own database only, so the server answers 1044, access denied,
  // and does not say that the name is unknown.
  no_database.Name = tdb.name() + "_missing";
  struct Case {
    std::string what;
    DatabaseSettings settings;
    std::string error;  // a regular expression
  };
  const Case cases[] = {
      {"wrong password", wrong, "Error 1045 \\(28000\\): Access denied for user '.*' \\(using password: YES\\)"},
      {"no such database", no_database, "Error 1044 \\(42000\\): Access denied for user .* to database .*_missing'"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LockSession> session;
    Error err = OpenLockSession(c.settings, SystemClock(), testing::UtcZone(), 30s, Soon(), &session);
    EXPECT_THAT(err.message(), MatchesRegex(c.error)) << c.what;
    // The tail of the wrong password, so a message quoting only its end is caught as well.
    EXPECT_THAT(err.message(), Not(HasSubstr("xyzzy"))) << c.what;
    EXPECT_EQ(session, nullptr) << c.what;
  }
}

TEST(LockSessionTest, NamesItWouldNotSendAreRefusedWithoutAnExchange) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The accepted length ends at 64: that many letters pass and 65 do not. Empty names, capitals,
  // quotes and bytes outside ASCII are refused too.
  const Case cases[] = {
      {"bam:3f2a9c1b7d4e:20260101t0400z:4:run", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"bam:Run", false},
      {"x'); DO SLEEP(9); --", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLockName(c.name), c.valid) << c.name;

  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  auto session = Open(tdb.Settings(tdb.OwnAccount()));
  ASSERT_TRUE(session);
  LockAnswer answer;
  // The name would close the quoted string and add a statement if it were pasted into SQL, so it
  // must be rejected as an argument.
  Error err = session->TakeLock("x'); DO SLEEP(9); --", 0ms, Soon(), &answer);
  EXPECT_TRUE(err.Is(ErrorCode::kInvalidArgument)) << err.message();
  // The refusal leaves the session usable, unlike an interrupt or a lost link.
  EXPECT_EQ(Take(*session, "bam:test:after"), LockAnswer::kTaken);
}

}  // namespace
}  // namespace bam
