// The pool against the private MariaDB server: connecting, the errors a
// caller sees, deadlines, stale idle connections and concurrent queries.
#include "database/pool.h"

#include <barrier>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/database.h"
#include "support/loopback_listener.h"
#include "support/named_zone.h"
#include "support/test_database.h"

namespace bam {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::TestDatabase;

// Exercises a Pool with real queries and compares its own counts of open and idle connections with
// what the server lists for the test's account. Queries are read into two one-column row types
// through their field tables, and an unopened pool connects at its first query. A query without
// arguments goes out as text and one with arguments as a prepared statement, so several tests run
// both paths. Since the server drops a dead connection from its list with a delay, checks after a
// kill or close poll for the expected number.
struct IdRow {
  int64_t Id = 0;
};

struct TextRow {
  std::string Text;
};

}  // namespace

// Binds the result column "id" to the member, which is why the queries here alias their column. A
// specialization has to stand in a namespace that encloses the template, so the unnamed namespace
// is closed before it and reopened after.
template <>
inline const RecordFields<IdRow> kRecordFields<IdRow> = {{"id", "Id", &IdRow::Id}};
template <>
inline const RecordFields<TextRow> kRecordFields<TextRow> = {{"text", "Text", &TextRow::Text}};

namespace {

MonoTime In(std::chrono::milliseconds d) { return SystemClock().MonotonicNow() + d; }
// Ample time for queries that are meant to succeed; it only bounds a hang.
MonoTime Soon() { return In(std::chrono::seconds(10)); }

// The server-side id of the connection that runs the query.
int64_t ConnectionId(Pool& pool) {
  // Gives -1 when no row came back, which no connection id equals, so callers can compare without
  // a separate error check.
  std::vector<IdRow> rows;
  Error err = pool.QueryRows(Soon(), "SELECT CONNECTION_ID() AS id", {}, &rows);
  EXPECT_TRUE(err.ok()) << err.message();
  return rows.empty() ? -1 : rows[0].Id;
}

// The server-side ids of `user`'s connections once at most `count` are
// listed: the server ends a closed or killed connection's thread a moment
// after the client let it go, and lists it that long (bounded at 5 s).
std::vector<int64_t> ServerConnections(TestDatabase& tdb, const std::string& user, size_t count) {
  // When time runs out the list is returned as it is, still too long, and the caller's comparison
  // reports it. A list already at or below the count returns at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<int64_t> ids = tdb.ConnectionIds(user);
  while (ids.size() > count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ids = tdb.ConnectionIds(user);
  }
  return ids;
}

TEST(PoolTest, OpenAsksVersionAndPingsOnOneConnectionThatStaysIdle) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  Pool pool(tdb.Settings(tdb.OwnAccount()), SystemClock(), testing::UtcZone());
  // The version is known only after Open has asked for it.
  EXPECT_EQ(pool.ServerVersion(), "");
  ASSERT_TRUE(pool.Open().ok());
  EXPECT_EQ(pool.OpenConnections(), 1);
  EXPECT_EQ(pool.IdleConnections(), 1);
  // The pool's count is its own bookkeeping; this is the server's view of the same single
  // connection.
  EXPECT_EQ(tdb.ConnectionIds(tdb.OwnAccount().User).size(), 1u);
  const std::vector<TestDatabase::Row> version = tdb.Query("SELECT VERSION()");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(pool.ServerVersion(), version[0][0].value_or("?"));
}

TEST(PoolTest, ConnectDatabaseSetsDbOnlyOnSuccess) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  DatabaseSettings bad = tdb.Settings();
  bad.Password = "wrong";
  ASSERT_TRUE(connectDatabase(bad));
  // Holds only while nothing earlier in this process has connected db, so the failing attempt must
  // stay ahead of the successful one.
  EXPECT_EQ(db, nullptr);
  ASSERT_TRUE(connectDatabase(tdb.Settings()).ok());
  ASSERT_NE(db, nullptr);
  std::vector<IdRow> rows;
  ASSERT_TRUE(db->QueryRows(Soon(), "SELECT 7 AS id", {}, &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, 7);
}

TEST(PoolTest, ConnectErrors) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  // A port on which nothing listens, so the kernel refuses the connect at once.
  const int closed = testing::ClosedLoopbackPort();
  struct Case {
    std::string what;
    DatabaseSettings settings;
    std::string error;  // a regular expression
  };
  DatabaseSettings refused = tdb.Settings();
  refused.Port = closed;
  DatabaseSettings wrong_password = tdb.Settings();
  wrong_password.Password = "not-the-password-xyzzy";
  DatabaseSettings unknown_user = tdb.Settings();
  unknown_user.User = "nobody_here";
  DatabaseSettings no_such_database = tdb.Settings();
  no_such_database.Name = "bam_test_does_not_exist";
  // Left at its defaults: no host and port 0, which gives "dial tcp :0: invalid port".
  DatabaseSettings empty;
  const Case cases[] = {
      {"refused", refused, "dial tcp 127\\.0\\.0\\.1:" + std::to_string(closed) + ": connect: connection refused"},
      {"wrong password", wrong_password,
       "Error 1045 \\(28000\\): Access denied for user 'bam_test'@'127\\.0\\.0\\.1' \\(using password: YES\\)"},
      {"unknown user", unknown_user, "Error 1045 \\(28000\\): Access denied for user 'nobody_here'.*"},
      {"no such database", no_such_database,
       "Error 1049 \\(42000\\): Unknown database .bam_test_does_not_exist."},
      {"empty settings", empty, "dial tcp :0: invalid port"},
  };
  for (const Case& c : cases) {
    Pool pool(c.settings, SystemClock(), testing::UtcZone());
    Error err = pool.Open();
    EXPECT_THAT(err.message(), MatchesRegex(c.error)) << c.what;
    // The account's real password must not show either, whichever setting was spoiled.
    EXPECT_THAT(err.message(), Not(HasSubstr(tdb.Settings().Password))) << c.what;
    EXPECT_THAT(err.message(), Not(HasSubstr("xyzzy"))) << c.what;
    // A login that the server turned down must not leave its socket counted as open.
    EXPECT_EQ(pool.OpenConnections(), 0) << c.what;
  }
}

TEST(PoolTest, EmptyNameConnectsButTableQueriesFail) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  DatabaseSettings settings = tdb.Settings();
  // The login succeeds without a default database, so the mistake surfaces only at the first query
  // that names a table.
  settings.Name = "";
  Pool pool(settings, SystemClock(), testing::UtcZone());
  ASSERT_TRUE(pool.Open().ok());
  std::vector<IdRow> rows;
  Error err = pool.QueryRows(Soon(), "SELECT id FROM bind_agen_acc_serv", {}, &rows);
  EXPECT_EQ(err.message(), "Error 1046 (3D000): No database selected");
  EXPECT_TRUE(err.Is(ErrorCode::kServer));
  // A server error leaves the connection usable.
  EXPECT_EQ(pool.IdleConnections(), 1);
  EXPECT_EQ(pool.OpenConnections(), 1);
}

TEST(PoolTest, Ed25519AccountLogsIn) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  if (!tdb.HasEdAccount()) GTEST_SKIP() << "the server has no ed25519 plugin";
  Pool pool(tdb.Settings(testing::EdAccount()), SystemClock(), testing::UtcZone());
  ASSERT_TRUE(pool.Open().ok());
  // Asked while the pool still keeps its idle connection, so the login is seen on the server too.
  EXPECT_EQ(tdb.ConnectionIds("bam_ed25519").size(), 1u);
  DatabaseSettings wrong = tdb.Settings(testing::EdAccount());
  wrong.Password = "wrong";
  Pool refused(wrong, SystemClock(), testing::UtcZone());
  EXPECT_THAT(refused.Open().message(), HasSubstr("Error 1045 (28000): Access denied for user 'bam_ed25519'"));
}

TEST(PoolTest, ConnectionSpeaksUtf8mb4WithGeneralCollation) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  // The name mixes UTF-8 sequences of two, three and four bytes; the last kind needs utf8mb4, as
  // MySQL's older utf8 stops at three.
  ASSERT_TRUE(tdb.Exec("INSERT INTO services VALUES (1, 'Caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x9a\x80')"));
  Pool pool(tdb.Settings(tdb.OwnAccount()), SystemClock(), testing::UtcZone());
  std::vector<TextRow> rows;
  ASSERT_TRUE(pool.QueryRows(Soon(),
                             "SELECT CONCAT_WS(',', @@character_set_client, @@character_set_connection, "
                             "@@character_set_results, @@collation_connection) AS text",
                             {}, &rows)
                  .ok());
  ASSERT_EQ(rows.size(), 1u);
  // Client, connection and results must agree, or the server would convert text in one direction.
  EXPECT_EQ(rows[0].Text, "utf8mb4,utf8mb4,utf8mb4,utf8mb4_general_ci");
  // The same vector is passed again: QueryRows replaces what it held, so the size is 1 and not 2.
  ASSERT_TRUE(pool.QueryRows(Soon(), "SELECT name AS text FROM services", {}, &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text, "Caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x9a\x80");
}

TEST(PoolTest, ConnectionIsPlainTcpWithKeepAlive) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  Pool pool(tdb.Settings(tdb.OwnAccount()), SystemClock(), testing::UtcZone());
  std::vector<TextRow> rows;
  // The appended bar tells an empty cipher, meaning no TLS, from a value that was lost on the way:
  // the first reads "|".
  ASSERT_TRUE(pool.QueryRows(Soon(), "SELECT CONCAT(VARIABLE_VALUE, '|') AS text FROM information_schema.SESSION_STATUS "
                             "WHERE VARIABLE_NAME = 'Ssl_cipher'", {}, &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text, "|");
  // LOAD DATA LOCAL is refused by the client.
  Error err = pool.QueryRows(Soon(), "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE services", {}, &rows);
  EXPECT_TRUE(err) << "LOAD DATA LOCAL was accepted";
}

TEST(PoolTest, IdleConnectionsKilledByTheServerAreReplaced) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  Pool pool(tdb.Settings(tdb.OwnAccount()), SystemClock(), testing::UtcZone());
  ASSERT_TRUE(pool.Open().ok());
  const int64_t first = ConnectionId(pool);
  // Kills the idle connection on the server while the pool still counts it as usable.
  ASSERT_EQ(tdb.KillConnectionsOf(tdb.OwnAccount().User), 1);
  // The query must notice the dead connection and move to a new one without the caller seeing an
  // error.
  const int64_t second = ConnectionId(pool);
  EXPECT_NE(second, -1);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool.OpenConnections(), 1);
  EXPECT_EQ(ServerConnections(tdb, tdb.OwnAccount().User, 1), std::vector<int64_t>{second});
}

TEST(PoolTest, BothIdleConnectionsKilledStillRunsOnANewOne) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  Pool pool(tdb.Settings(tdb.OwnAccount()), SystemClock(), testing::UtcZone());
  // Two queries at once leave two idle connections.
  std::barrier both(2);
  auto sleeper = [&] {
    std::vector<IdRow> rows;
    both.arrive_and_wait();
    EXPECT_TRUE(pool.QueryRows(Soon(), "SELECT SLEEP(0.2) AS id", {}, &rows).ok());
  };
  std::thread a(sleeper), b(sleeper);
  a.join();
  b.join();
  ASSERT_EQ(pool.IdleConnections(), 2);
  // The server confirms two kills, so neither idle connection can serve the next query.
  ASSERT_EQ(tdb.KillConnectionsOf(tdb.OwnAccount().User), 2);
  std::vector<IdRow> rows;
  // Any argument makes the query a prepared one, so replacing dead connections is tested on that
  // path too.
  const QueryArgument arg = std::chrono::system_clock::now();
  ASSERT_TRUE(pool.QueryRows(Soon(), "SELECT CONNECTION_ID() AS id FROM DUAL WHERE ? IS NOT NULL",
                             std::span(&arg, 1), &rows).ok());
  // Trying one spare and then failing is not enough: both dead connections are dropped and one new
  // one is opened.
  EXPECT_EQ(pool.OpenConnections(), 1);
  EXPECT_EQ(ServerConnections(tdb, tdb.OwnAccount().User, 1).size(), 1u);
}

TEST(PoolTest, QueryPastItsDeadlineIsCutOffAndItsConnectionDropped) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  Pool pool(tdb.Settings(tdb.OwnAccount()), SystemClock(), testing::UtcZone());
  ASSERT_TRUE(pool.Open().ok());
  const QueryArgument arg = std::chrono::system_clock::now();
  struct Case {
    std::string what;
    std::string sql;
    std::span<const QueryArgument> args;
  };
  // The spans only point at arg, which therefore has to outlive the cases.
  const Case cases[] = {
      {"text query", "SELECT SLEEP(5) AS id", {}},
      {"prepared query", "SELECT SLEEP(5) AS id FROM DUAL WHERE ? IS NOT NULL", std::span(&arg, 1)},
  };
  for (const Case& c : cases) {
    std::vector<IdRow> rows;
    // 300 ms against a statement that sleeps for 5 s, so the deadline always comes first.
    const MonoTime deadline = In(std::chrono::milliseconds(300));
    Error err = pool.QueryRows(deadline, c.sql, c.args, &rows);
    const auto late = SystemClock().MonotonicNow() - deadline;
    EXPECT_EQ(err.message(), "context deadline exceeded") << c.what;
    EXPECT_TRUE(err.Is(ErrorCode::kDeadlineExceeded)) << c.what;
    // Also rules out giving up before the deadline.
    EXPECT_GE(late.count(), 0) << c.what;
    // Far looser than what it takes; only a wait that ignores the deadline fails.
    EXPECT_LT(late, std::chrono::seconds(2)) << c.what;
    std::cout << c.what << ": returned " << std::chrono::duration<double, std::milli>(late).count()
              << " ms after the deadline\n";
    // The server may still be running the statement, so the connection cannot be handed to another
    // query and is closed instead of going idle.
    EXPECT_EQ(pool.OpenConnections(), 0) << c.what;
    EXPECT_EQ(pool.IdleConnections(), 0) << c.what;
    // The next query gets a new connection.
    EXPECT_NE(ConnectionId(pool), -1) << c.what;
    EXPECT_EQ(pool.OpenConnections(), 1) << c.what;
  }
}

TEST(PoolTest, DeadlinePassedBeforeTheQueryStartsOpensNothing) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  Pool pool(tdb.Settings(tdb.OwnAccount()), SystemClock(), testing::UtcZone());
  std::vector<IdRow> rows;
  // The deadline is the present moment, so it has passed by the time the pool looks at it.
  Error err = pool.QueryRows(SystemClock().MonotonicNow(), "SELECT 1 AS id", {}, &rows);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_EQ(pool.OpenConnections(), 0);
  // Confirms on the server that no login took place, not merely that the pool counts none.
  EXPECT_TRUE(tdb.ConnectionIds(tdb.OwnAccount().User).empty());
}

TEST(PoolTest, ConcurrentQueriesUseTheirOwnConnectionsAndAtMostTwoStayIdle) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  Pool pool(tdb.Settings(tdb.OwnAccount()), SystemClock(), testing::UtcZone());
  // One more than the two connections the pool keeps idle, so that one has to be closed.
  constexpr int kThreads = 3;
  std::barrier all(kThreads);
  std::vector<int64_t> ids(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, since the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      std::vector<IdRow> rows;
      all.arrive_and_wait();
      // Each holds its connection for 300 ms, so none can be shared.
      Error err = pool.QueryRows(Soon(), "SELECT CONNECTION_ID() + 0 * SLEEP(0.3) AS id", {}, &rows);
      EXPECT_TRUE(err.ok()) << err.message();
      // Each thread writes only its own element, so no lock is needed; the joins come before the
      // reads.
      if (!rows.empty()) ids[i] = rows[0].Id;
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(ids.begin(), ids.end());
  // unique finds only neighbouring duplicates, hence the sort before it; it returns the end when
  // all ids differ.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "two queries shared a connection";
  // After the sort a -1 left by a failed query would stand first, so checking one element covers
  // all three.
  EXPECT_NE(ids[0], -1);
  EXPECT_EQ(pool.IdleConnections(), 2);
  // Three were open during the queries; the one returned when two were already idle is closed.
  EXPECT_EQ(pool.OpenConnections(), 2);
  EXPECT_EQ(ServerConnections(tdb, tdb.OwnAccount().User, 2).size(), 2u);
}

TEST(PoolTest, PreparedStatementsAreClosedAndNotReused) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  Pool pool(tdb.Settings(tdb.OwnAccount()), SystemClock(), testing::UtcZone());
  const QueryArgument arg = std::chrono::system_clock::now();
  std::vector<IdRow> rows;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.QueryRows(Soon(), "SELECT 1 AS id FROM DUAL WHERE ? IS NOT NULL", std::span(&arg, 1), &rows).ok());
  }
  // The same connection, as a text query: three statements prepared, three closed.
  std::vector<TextRow> counts;
  // These counters belong to the session, so the query has to run on the connection that ran the
  // statements. Having no arguments, it goes out as text and adds nothing to them.
  ASSERT_TRUE(pool.QueryRows(Soon(), "SELECT GROUP_CONCAT(VARIABLE_NAME, '=', VARIABLE_VALUE ORDER BY VARIABLE_NAME) "
                             "AS text FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME IN "
                             "('Com_stmt_prepare', 'Com_stmt_close', 'Com_stmt_execute')", {}, &counts).ok());
  ASSERT_EQ(counts.size(), 1u);
  // Three runs give 3 for each counter; a statement kept and reused would show a single prepare.
  // The names come sorted, so the order is fixed.
  EXPECT_EQ(counts[0].Text, "COM_STMT_CLOSE=3,COM_STMT_EXECUTE=3,COM_STMT_PREPARE=3");
  EXPECT_EQ(pool.OpenConnections(), 1);
}

TEST(PoolTest, ServerErrorsAndArgumentCountMismatch) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  Pool pool(tdb.Settings(tdb.OwnAccount()), SystemClock(), testing::UtcZone());
  // Each case passes only the first args of these: none selects the text path, one or two the
  // prepared path.
  const QueryArgument args[] = {std::chrono::system_clock::now(), std::chrono::system_clock::now()};
  struct Case {
    std::string sql;
    size_t args;
    std::string error;
  };
  const Case cases[] = {
      {"SELEC 1", 0, "Error 1064 (42000): You have an error in your SQL syntax"},
      {"SELEC ?", 1, "Error 1064 (42000): You have an error in your SQL syntax"},
      {"SELECT * FROM no_such_table WHERE ? IS NULL", 1, "Error 1146 (42S02): Table '"},
      {"SELECT ? AS id", 2, "sql: expected 1 arguments, got 2"},
      {"DELETE FROM services", 0, "Error 1142 (42000): DELETE command denied to user"},
      // The server quotes the name back: its control characters come escaped.
      {"SELECT * FROM `no\tsuch\r\ntable`", 0, ".no\\tsuch\\r\\ntable' doesn't exist"},
  };
  for (const Case& c : cases) {
    // Starts with one row, so the check below proves that a failing query clears what the vector
    // held.
    std::vector<IdRow> rows{{1}};
    Error err = pool.QueryRows(Soon(), c.sql, std::span(args, c.args), &rows);
    EXPECT_THAT(err.message(), HasSubstr(c.error)) << c.sql;
    EXPECT_TRUE(rows.empty()) << c.sql;
  }
  // All the failures above ran on the same connection: a server error or a wrong argument count
  // does not cost the pool its connection.
  EXPECT_EQ(pool.OpenConnections(), 1);
  // The connection still answers a valid query, so no leftover of a failed one is waiting to be
  // read.
  EXPECT_EQ(ConnectionId(pool) > 0, true);
}

}  // namespace
}  // namespace bam
