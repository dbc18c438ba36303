// The scripted fake server (an answer table) against the project's own pool
// and lock sessions, for the servers no real one here can show: one that
// refuses GET_LOCK under wsrep as MariaDB 10.6.13 and 10.11.3 did, and a
// read/write-splitting proxy that grants one lock to two sessions. Also the
// fake's own answers (result sets, NULL, OK, errors, the syntax error for an
// unknown statement, the refused prepared statement), the statements it
// keeps, and its stop while a client stays connected.
#include "support/fake_mysql_server.h"

#include <chrono>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/lock_session.h"
#include "database/pool.h"
#include "schedule/reset_times.h"
#include "support/named_zone.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeMysqlServer;
using Match = FakeMysqlServer::Match;
using ResultSet = FakeMysqlServer::ResultSet;
using SqlError = FakeMysqlServer::SqlError;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Used both in the scripted answer and in the expected message, so the test compares what passed
// through the connection.
constexpr std::string_view kLockRefused =
    "This version of MariaDB doesn't yet support 'GET_LOCK in cluster (WSREP_ON=ON)'";

// Computed anew at each call, so time spent in one step doesn't shorten the deadline of the next.
MonoTime Soon() { return SystemClock().MonotonicNow() + 10s; }

// The port is that of the running fake, so a test has to see server.ok() before it connects.
DatabaseSettings SettingsFor(const FakeMysqlServer& server) {
  return DatabaseSettings{"127.0.0.1", server.port(), "monitor", "pw", "bind"};
}

// A Galera node of MariaDB 10.11.3, the entries of `more` first.
std::vector<FakeMysqlServer::Entry> ClusterNode(std::vector<FakeMysqlServer::Entry> more) {
  // Order matters because the first matching entry answers: an entry in `more` overrides a stock
  // answer to the same statement.
  return testing::MariaDbAnswers(true, std::move(more));
}

// A failed open is recorded without ending the test, since gtest's fatal assertions need a void
// function. Callers therefore check the pointer for null before they use it.
std::unique_ptr<LockSession> OpenSession(const FakeMysqlServer& server) {
  std::unique_ptr<LockSession> session;
  // The 30s turns up as wait_timeout = 30 in the session's first statements; Soon() is the
  // separate deadline for opening.
  Error err = OpenLockSession(SettingsFor(server), SystemClock(), testing::UtcZone(), 30s, Soon(), &session);
  EXPECT_TRUE(err.ok()) << err.message();
  return session;
}

// The texts that connection `id` sent, in order.
std::vector<std::string> StatementsOf(FakeMysqlServer& server, int64_t id) {
  std::vector<std::string> texts;
  for (const FakeMysqlServer::Statement& statement : server.Statements()) {
    // The fake keeps the statements of all connections in one list, so the id is what separates a
    // session's from the pool's.
    if (statement.connection_id == id) texts.push_back(statement.text);
  }
  return texts;
}

// A result as texts, NULL as std::nullopt.
struct TextRows final : RowSink {
  Error Columns(std::span<const std::string> labels) override {
    // Copies the labels, as a span doesn't own what it points at.
    columns.assign(labels.begin(), labels.end());
    return Error();
  }
  Error Row(std::span<const ColumnValue> values) override {
    std::vector<std::optional<std::string>>& row = rows.emplace_back();
    for (const ColumnValue& value : values) {
      std::string text;
      if (Error err = Scan(value, &text)) return err;
      // The kind tells NULL from an empty text, which the scanned string alone could not. Scan
      // runs before this test, so it has to accept a NULL as well.
      row.push_back(value.kind == ColumnValue::Kind::kNull ? std::nullopt : std::optional(text));
    }
    return Error();
  }

  std::vector<std::string> columns;
  Rows rows;
};

// Connection ids count up in the order of opening: the pool gets 1 and the sessions 2 and 3. Had a
// session borrowed the pool's idle connection, the ids would shift and the statement lists would
// mix.
TEST(FakeMysqlServerTest, PoolAndLockSessionsOpenEachOnAConnectionOfItsOwn) {
  FakeMysqlServer server(ClusterNode({}));
  ASSERT_TRUE(server.ok());
  Pool pool(SettingsFor(server), SystemClock(), testing::UtcZone());
  Error err = pool.Open();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(pool.ServerVersion(), "10.11.3-MariaDB-log");

  // The pool keeps its connection idle while the sessions open theirs.
  std::unique_ptr<LockSession> first = OpenSession(server);
  std::unique_ptr<LockSession> second = OpenSession(server);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(pool.IdleConnections(), 1);
  EXPECT_EQ(first->connection_id(), 2);
  EXPECT_EQ(second->connection_id(), 3);

  LockServer identity;
  err = second->Identity(Soon(), &identity);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(identity.hostname, "db2");
  EXPECT_EQ(identity.port, 3306);
  EXPECT_EQ(identity.server_id, "2");
  EXPECT_EQ(identity.topology.wsrep_on, std::optional<bool>(true));
  EXPECT_EQ(identity.topology.cluster_size, std::optional<int64_t>(3));
  // The session did send SELECT @@super_read_only, as the list below shows. Getting no value is
  // kept apart from false, whereas a missing replication group reads as an empty string.
  EXPECT_EQ(identity.topology.super_read_only, std::nullopt);
  EXPECT_FALSE(identity.topology.read_only);
  EXPECT_EQ(identity.topology.replication_group, "");

  EXPECT_THAT(StatementsOf(server, 1), ElementsAre("SET NAMES utf8mb4", "SELECT VERSION()"));
  EXPECT_THAT(StatementsOf(server, 2),
              ElementsAre("SET NAMES utf8mb4", "SET SESSION wait_timeout = 30/*M!, max_statement_time = 0*/",
                          "SELECT CONNECTION_ID()"));
  // The topology variables are asked for one by one, because a SELECT that names a single unknown
  // variable fails as a whole.
  EXPECT_THAT(StatementsOf(server, 3),
              ElementsAre("SET NAMES utf8mb4", "SET SESSION wait_timeout = 30/*M!, max_statement_time = 0*/",
                          "SELECT CONNECTION_ID()", "SELECT @@hostname, @@port, @@server_id",
                          "SELECT @@read_only", "SELECT @@super_read_only", "SELECT @@wsrep_on",
                          "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'", "SELECT @@group_replication_group_name"));
}

// The scripted refusal matches by prefix, so it answers whatever lock name and wait the session
// sends.
TEST(FakeMysqlServerTest, GetLockRefusedInAClusterIsTheServersErrorAndTheSessionLives) {
  FakeMysqlServer server(
      ClusterNode({{Match::kPrefix, "SELECT GET_LOCK(", SqlError{1235, "42000", std::string(kLockRefused)}}}));
  ASSERT_TRUE(server.ok());
  std::unique_ptr<LockSession> session = OpenSession(server);
  ASSERT_NE(session, nullptr);

  LockAnswer answer = LockAnswer::kTaken;
  Error err = session->TakeLock("run", 0ms, Soon(), &answer);
  EXPECT_EQ(err.message(), "Error 1235 (42000): " + std::string(kLockRefused));
  // The wait goes out in seconds with three decimals, so 0ms becomes 0.000, which means don't
  // wait.
  EXPECT_THAT(StatementsOf(server, session->connection_id()), ::testing::Contains("SELECT GET_LOCK('run', 0.000)"));

  // A refusal by the server leaves the connection, and so the session, whole.
  LockServer identity;
  err = session->Identity(Soon(), &identity);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(identity.topology.wsrep_on, std::optional<bool>(true));
}

// The scripted answers hold no state: GET_LOCK yields 1 for whoever asks, and the connection id in
// the IS_USED_LOCK answer is filled in for the asking connection. Each session's own checks
// therefore pass while both believe they hold "run", so these two checks can't prove that a lock
// is exclusive.
TEST(FakeMysqlServerTest, ASplittingProxyLetsTwoSessionsHoldOneLock) {
  // Every session is told that it took the lock and that it holds it.
  FakeMysqlServer server(ClusterNode({
      {Match::kPrefix, "SELECT GET_LOCK(", ResultSet{{"GET_LOCK"}, {{"1"}}}},
      {Match::kPrefix, "SELECT IS_USED_LOCK(",
       ResultSet{{"owned", "CONNECTION_ID()"}, {{"1", std::string(FakeMysqlServer::kConnectionId)}}}},
  }));
  ASSERT_TRUE(server.ok());
  std::unique_ptr<LockSession> first = OpenSession(server);
  std::unique_ptr<LockSession> second = OpenSession(server);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // A connection may take a lock again that it already holds, so the case shows something only if
  // the two ids differ.
  ASSERT_NE(first->connection_id(), second->connection_id());

  for (LockSession* session : {first.get(), second.get()}) {
    // Starts from a value other than the expected one, as `held` does below, so a call that
    // forgets to set its result fails the test.
    LockAnswer answer = LockAnswer::kNull;
    Error err = session->TakeLock("run", 0ms, Soon(), &answer);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(answer, LockAnswer::kTaken) << session->connection_id();
    bool held = false;
    err = session->HoldsLock("run", Soon(), &held);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(held) << session->connection_id();
  }
}

TEST(FakeMysqlServerTest, StopsWhileAClientKeepsItsConnectionAndTheClientSeesItGone) {
  // Declared outside the block so that it outlives the server: the fake is destroyed at the
  // closing brace with this client still connected, and a stop that waited for clients to leave
  // would hang here.
  std::unique_ptr<LockSession> session;
  {
    FakeMysqlServer server(ClusterNode({}));
    ASSERT_TRUE(server.ok());
    session = OpenSession(server);
    ASSERT_NE(session, nullptr);
  }
  LockServer identity;
  // An Error is true when it holds a failure, so this expects the call to fail.
  EXPECT_TRUE(session->Identity(Soon(), &identity));
}

struct AnswerCase {
  std::string statement;
  std::string error;  // the error the query gives; empty: none
  std::vector<std::string> columns;
  Rows rows;
};

// The longer RELEASE_LOCK('run') prefix stands before the shorter one: 'run' gets "first" and
// 'other' falls through to "second". In the reverse order both would get "second".
TEST(FakeMysqlServerTest, AnswersEachStatementByTheFirstEntryThatMatches) {
  // Texts above 250 bytes need a longer length prefix in the MySQL protocol, so 300 bytes exercise
  // that form.
  const std::string long_text(300, 'x');
  FakeMysqlServer server(ClusterNode({
      {Match::kExact, "SELECT @@wsrep_on", ResultSet{{"@@wsrep_on"}, {{std::nullopt}}}},
      {Match::kExact, "SELECT @@read_only", ResultSet{{"@@read_only"}, {{"0"}}}},
      {Match::kExact, "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'",
       ResultSet{{"Variable_name", "Value"}, {{"wsrep_cluster_size", "3"}}}},
      {Match::kExact, "SELECT @@group_replication_group_name",
       SqlError{1193, "HY000", "Unknown system variable 'group_replication_group_name'"}},
      {Match::kExact, "DO 1", FakeMysqlServer::Ok{}},
      {Match::kExact, "SELECT 'long'", ResultSet{{"long"}, {{long_text}, {"$CONNECTION_ID:$CONNECTION_ID"}}}},
      {Match::kPrefix, "SELECT RELEASE_LOCK('run')", ResultSet{{"first"}, {{"1"}}}},
      {Match::kPrefix, "SELECT RELEASE_LOCK(", ResultSet{{"second"}, {{"0"}}}},
  }));
  ASSERT_TRUE(server.ok());
  Pool pool(SettingsFor(server), SystemClock(), testing::UtcZone());

  // Both markers in the 'long' row become 1, the id of the pool's first connection. That row runs
  // after the 1193 error, so it also shows that a server error doesn't make the pool open a new
  // connection.
  const std::vector<AnswerCase> cases = {
      {"SELECT @@wsrep_on", "", {"@@wsrep_on"}, {{std::nullopt}}},
      {"SELECT @@read_only", "", {"@@read_only"}, {{"0"}}},
      {"SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'", "", {"Variable_name", "Value"}, {{"wsrep_cluster_size", "3"}}},
      {"SELECT @@group_replication_group_name",
       "Error 1193 (HY000): Unknown system variable 'group_replication_group_name'",
       {},
       {}},
      {"DO 1", "", {}, {}},
      {"SELECT 'long'", "", {"long"}, {{long_text}, {"1:1"}}},
      {"SELECT RELEASE_LOCK('run')", "", {"first"}, {{"1"}}},
      {"SELECT RELEASE_LOCK('other')", "", {"second"}, {{"0"}}},
      {"SELECT @@innodb_version",
       "Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your "
       "MariaDB server version for the right syntax to use near 'SELECT @@innodb_version' at line 1",
       {},
       {}},
  };
  for (const AnswerCase& c : cases) {
    TextRows result;
    Error err = pool.Query(Soon(), c.statement, {}, result);
    // The message is empty on success, so one comparison covers both outcomes. It also tells DO 1
    // from a failed statement, as both leave columns and rows empty.
    EXPECT_EQ(err.message(), c.error) << c.statement;
    EXPECT_EQ(result.columns, c.columns) << c.statement;
    EXPECT_EQ(result.rows, c.rows) << c.statement;
  }
}

TEST(FakeMysqlServerTest, TheResetTimeQueryIsAnsweredByItsPrefix) {
  // Only the start of the query is matched, so its tail can change without losing the answer; the
  // last check still compares the full text that was sent.
  FakeMysqlServer server({{Match::kPrefix, "SELECT DISTINCT TIME(daily_reset_at)",
                           ResultSet{{"daily_reset_at"}, {{"04:00:00"}, {"22:30:00"}}}}});
  ASSERT_TRUE(server.ok());
  Pool pool(SettingsFor(server), SystemClock(), testing::UtcZone());
  std::vector<ResetTimeRow> rows;
  Error err = QueryResetTimes(pool, Soon(), &rows);
  ASSERT_TRUE(err.ok()) << err.message();
  // Fatal, because the lines below index two rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].DailyResetAt, "04:00:00");
  EXPECT_EQ(rows[1].DailyResetAt, "22:30:00");
  EXPECT_THAT(StatementsOf(server, 1), ElementsAre("SET NAMES utf8mb4", std::string(kResetTimeQuery)));
}

// The bound argument makes the pool prepare the statement; the queries without arguments above go
// out as plain text. The table is empty, so the refusal needs no entry.
TEST(FakeMysqlServerTest, APreparedStatementIsRefusedAndKept) {
  FakeMysqlServer server(std::vector<FakeMysqlServer::Entry>{});
  ASSERT_TRUE(server.ok());
  Pool pool(SettingsFor(server), SystemClock(), testing::UtcZone());
  // A named variable, since the span below only points at it and needs it alive during the call.
  const QueryArgument at = WallTime{};
  TextRows result;
  Error err = pool.Query(Soon(), "SELECT ?", std::span<const QueryArgument>(&at, 1), result);
  EXPECT_EQ(err.message(), "Error 1295 (HY000): This command is not supported in the prepared statement protocol yet");
  const std::vector<FakeMysqlServer::Statement> statements = server.Statements();
  // Calling back() on an empty vector is undefined, so this check has to stop the test.
  ASSERT_FALSE(statements.empty());
  // The connection's setup statements come earlier in the list, so the refused one is last.
  EXPECT_EQ(statements.back().text, "SELECT ?");
  EXPECT_TRUE(statements.back().prepared);
}

}  // namespace
}  // namespace bam
