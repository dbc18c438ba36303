// The start-up look at the lock server: its record, and whether the lock
// functions can be used, on the private MariaDB server and on a lock server
// in memory for what the real one never does.
#include "ha/startup.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_lock_server.h"
#include "support/fake_mysql_server.h"
#include "support/log_capture.h"
#include "support/named_zone.h"
#include "support/test_database.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::FakeLockServer;
using testing::GaleraNode;
using testing::GroupMember;
using testing::LogCapture;
using testing::LostConnection;
using testing::Replica;
using testing::TestDatabase;

// Runs the probe against the real private server. The expected record is put together from what
// that server itself says of its name and id, so a probe that read another server's identity would
// not match. ElementsAre also rules out a further warning on a healthy single server.
TEST(HaStartupTest, RecordsTheGroupAndTheServerAndLeavesNothingOpen) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  const DatabaseSettings settings = tdb.Settings(tdb.OwnAccount());
  LogCapture log;
  ServerLockSessions sessions(settings, SystemClock(), testing::UtcZone(), 30s);
  const bool refused = ProbeLockServer(SystemClock(), log.logger(), sessions, "3f2a9c1b7d4e");
  EXPECT_FALSE(refused);
  const auto identity = tdb.Query("SELECT @@hostname, @@server_id");
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_THAT(log.Messages(), ElementsAre("[HA] Lock group 3f2a9c1b7d4e on " + identity[0][0].value_or("?") + ":" +
                                          std::to_string(tdb.port()) + " (server_id " +
                                          identity[0][1].value_or("?") + ")"));
  // The session is closed; the server may take a moment to see it go.
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The server drops a closed connection in its own time, so this polls every 10 ms for up to 5 s.
  // Running out of time is no failure here: the expectation after the loop asks once more and
  // decides.
  while (!tdb.ConnectionIds(settings.User).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(tdb.ConnectionIds(settings.User).empty());
}

// Each row puts the server in memory into one state and lists the whole log the probe must write.
// The result is true just in the two rows where GET_LOCK itself is refused by the server. A failed
// open or a lost connection returns false, since the next check may well succeed.
TEST(HaStartupTest, WarnsOfWhatWouldKeepChecksUnguarded) {
  const std::string identity = "[HA] Lock group g on db1:3306 (server_id 1)";
  struct Case {
    std::string what;
    // Nonzero just in the row without a session. The end of the loop uses it to tell whether there
    // was a session that must have been closed.
    int failing_opens;
    ServerTopology topology;
    // Compared whole with the text of each call, so "GET_LOCK 42 0" fails that one call and leaves
    // the rest working. Rows without a fault pair it with a default Error, which means success.
    std::string failing_call;
    Error failure;
    bool refused;
    // The complete log in order. The identity comes first wherever a session was opened, then what
    // the topology implies, then what the lock functions answered.
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"all well", 0, {}, "", Error(), false, {identity}},
      {"no session now", 1, {}, "", Error(), false,
       {"[HA] \u26a0\ufe0f Lock group g: no lock session at start-up (dial tcp 127.0.0.1:3306: connect: connection "
        "refused); each check tries again"}},
      {"a node of a cluster of three", 0, GaleraNode(3), "", Error(), false,
       {identity, "[HA] \u26a0\ufe0f The lock server is a node of a Galera cluster of 3 nodes: its locks are "
                  "node-local, so every instance must lock on this same node, db1:3306 (server_id 1)"}},
      {"a cluster node that refuses GET_LOCK", 0, GaleraNode(1), "GET_LOCK 42 0",
       Error::New("Error 1235 (42000): This version of MariaDB doesn't yet support 'GET_LOCK in cluster "
                  "(WSREP_ON=ON)'",
                  ErrorCode::kServer),
       true,
       {identity,
        "[HA] \u26a0\ufe0f The lock server is a node of a Galera cluster of 1 node and refuses GET_LOCK under "
        "wsrep_on=ON (as MariaDB 10.6.13 and 10.11.3 do): every check runs unguarded, and this is the cause of each "
        "check's \"running unguarded\" record",
        "[HA] \u26a0\ufe0f Lock group g: the lock server refuses GET_LOCK (Error 1235 (42000): This version of "
        "MariaDB doesn't yet support 'GET_LOCK in cluster (WSREP_ON=ON)'); every check runs unguarded"}},
      {"a replica", 0, Replica(), "", Error(), false,
       {identity, "[HA] \u26a0\ufe0f The server is read-only (a replica?): a replica that lags alerts records that "
                  "were already fixed; instances that lock on different replicas do not exclude each other"}},
      {"a Group Replication member", 0, GroupMember("aaaaaaaa-bbbb"), "", Error(), false,
       {identity, "[HA] \u26a0\ufe0f The lock server is a member of Group Replication group aaaaaaaa-bbbb: its "
                  "locks are member-local, so every instance must lock on this same member, db1:3306 (server_id 1)"}},
      {"GET_LOCK refused", 0, {}, "GET_LOCK 42 0",
       Error::New("Error 1235 (42000): This version of MariaDB doesn't yet support 'GET_LOCK in cluster'",
                  ErrorCode::kServer),
       true,
       {identity, "[HA] \u26a0\ufe0f Lock group g: the lock server refuses GET_LOCK (Error 1235 (42000): This version "
                  "of MariaDB doesn't yet support 'GET_LOCK in cluster'); every check runs unguarded"}},
      {"session lost during the probe", 0, {}, "IS_OWNED 42", LostConnection(), false,
       {identity, "[HA] \u26a0\ufe0f Lock group g: the ownership check failed at start-up (invalid connection); each "
                  "check tries again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLockServer server;
    server.SetFailingOpens(c.failing_opens);
    // These values give the "db1:3306 (server_id 1)" that the records quote; only the topology
    // changes from row to row.
    server.SetServer(LockServer{"db1", 3306, "1", c.topology});
    // The fault refers to the row by reference, which holds because the server lives no longer
    // than this pass of the loop.
    server.SetFault([&](int64_t, const std::string& call) { return call == c.failing_call ? c.failure : Error(); });
    LogCapture log;
    EXPECT_EQ(ProbeLockServer(SystemClock(), log.logger(), server, "g"), c.refused);
    EXPECT_EQ(log.Messages(), c.records);
    // Whatever went wrong in between, a refused lock or a lost connection included, the last thing
    // done to an opened session must be its close. Without a session there is no such entry to
    // look for.
    if (c.failing_opens == 0) {
      EXPECT_EQ(server.Journal().back(), "42 close");
    }
  }
}

// The same refusal as in the table above, but through the real ServerLockSessions and a scripted
// server on a socket, so the topology and the error also pass through the client code. Exactly
// three records may appear: identity, cause, refusal.
TEST(HaStartupTest, AGaleraNodeThatRefusesGetLockIsSaidOnceAsTheCause) {
  // The prefix match catches GET_LOCK whatever lock name and timeout follow. Number 1235 and state
  // 42000 must come back as "Error 1235 (42000): " before the server's text, as the last record
  // shows.
  testing::FakeMysqlServer server(testing::MariaDbAnswers(
      true, {{testing::FakeMysqlServer::Match::kPrefix, "SELECT GET_LOCK(",
              testing::FakeMysqlServer::SqlError{
                  1235, "42000", "This version of MariaDB doesn't yet support 'GET_LOCK in cluster (WSREP_ON=ON)'"}}}));
  ASSERT_TRUE(server.ok());
  ServerLockSessions sessions(DatabaseSettings{"127.0.0.1", server.port(), "monitor", "pw", "bind"}, SystemClock(),
                              testing::UtcZone(), 30s);
  LogCapture log;
  EXPECT_TRUE(ProbeLockServer(SystemClock(), log.logger(), sessions, "g"));
  EXPECT_THAT(log.Messages(),
              ElementsAre("[HA] Lock group g on db2:3306 (server_id 2)",
                          "[HA] \u26a0\ufe0f The lock server is a node of a Galera cluster of 3 nodes and refuses "
                          "GET_LOCK under wsrep_on=ON (as MariaDB 10.6.13 and 10.11.3 do): every check runs "
                          "unguarded, and this is the cause of each check's \"running unguarded\" record",
                          "[HA] \u26a0\ufe0f Lock group g: the lock server refuses GET_LOCK (Error 1235 (42000): "
                          "This version of MariaDB doesn't yet support 'GET_LOCK in cluster (WSREP_ON=ON)'); every "
                          "check runs unguarded"));
}

}  // namespace
}  // namespace bam
