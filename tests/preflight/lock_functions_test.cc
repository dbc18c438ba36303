// The check command's lines on the lock functions: from findings of every
// kind, and against the private MariaDB server.
#include "preflight/lock_functions.h"

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_lock_server.h"
#include "support/fake_mysql_server.h"
#include "support/named_zone.h"
#include "support/test_database.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::GaleraNode;
using testing::GroupMember;
using testing::Replica;

// "ok   TEXT", "warn TEXT" or "FAIL TEXT".
std::string Marked(const ReportLine& line) {
  // The marks are padded to five characters as in the report, so expected lines can be compared
  // whole. Any mark other than kOk and kWarn reads as FAIL.
  const char* mark = line.mark == ReportLine::Mark::kOk ? "ok   " : line.mark == ReportLine::Mark::kWarn ? "warn " : "FAIL ";
  return mark + line.text;
}
// Keeps the order of the lines, so a comparison with the result also checks which line comes
// first.
std::vector<std::string> Marked(const std::vector<ReportLine>& lines) {
  std::vector<std::string> out;
  for (const ReportLine& line : lines) out.push_back(Marked(line));
  return out;
}

// Each case fills in the findings by hand: the error of opening a session, the error of reading
// the identity, the server, and the lock function that failed with its error. A default Error
// means success, and an empty last member means that all three functions worked. No server is
// contacted.
TEST(LockFunctionLinesTest, EveryFindingHasItsLine) {
  const LockServer db1{"db1", 3306, "7", {}};
  // The literal is split after \x1b because a hex escape takes every hex digit that follows, so
  // "\x1b2" would be read as one escape. The expected lines show the control byte spelled out as
  // \x1b.
  const LockServer galera{"node\x1b" "2", 3306, "2", GaleraNode(3)};
  const LockServer replica{"db3", 3306, "3", Replica()};
  const std::string server = "ok   lock server: db1:3306 (server_id 7); read-write, a single server";
  const std::string works =
      "ok   lock functions: GET_LOCK, the ownership check and RELEASE_LOCK work for this login (lock group g)";
  // Kept in a variable because the expected FAIL line repeats its message in full. The same error
  // number on the single server db1 gives only the general FAIL line; on the Galera node a line
  // with the cause comes before it.
  const Error cluster_refusal =
      Error::New("Error 1235 (42000): This version of MariaDB doesn't yet support 'GET_LOCK in cluster (WSREP_ON=ON)'",
                 ErrorCode::kServer);
  struct Case {
    std::string what;
    LockServerFindings findings;
    std::vector<std::string> lines;
  };
  // Without a session there is one warning and nothing else, but an unreadable identity does not
  // hide the result of the lock functions. A refusal by the server or a wrong ownership answer is
  // a FAIL, while a deadline that passes during RELEASE_LOCK is only a warning, since it does not
  // show that the function is refused. On a cluster node that refuses GET_LOCK, the advice to lock
  // on the same node gives way to the cause.
  const Case cases[] = {
      {"all well", {Error(), Error(), db1, {}}, {server, works}},
      {"no session",
       {Error::New("Error 1045 (28000): Access denied for user 'monitor'@'10.0.0.9' (using password: YES)"), Error(),
        {}, {}},
       {"warn lock functions: no lock session: Error 1045 (28000): Access denied for user 'monitor'@'10.0.0.9' "
        "(using password: YES)"}},
      {"a Galera node, its name escaped",
       {Error(), Error(), galera, {}},
       {"ok   lock server: node\\x1b2:3306 (server_id 2); read-write, a node of a Galera cluster of 3 nodes",
        "warn the lock server is a node of a Galera cluster of 3 nodes: its locks are node-local, so every instance "
        "must lock on this same node, node\\x1b2:3306 (server_id 2)",
        works}},
      {"a Galera node that refuses GET_LOCK",
       {Error(), Error(), galera, {"GET_LOCK", cluster_refusal}},
       {"ok   lock server: node\\x1b2:3306 (server_id 2); read-write, a node of a Galera cluster of 3 nodes",
        "FAIL the lock server is a node of a Galera cluster of 3 nodes and refuses GET_LOCK under wsrep_on=ON (as "
        "MariaDB 10.6.13 and 10.11.3 do): every check runs unguarded, and this is the cause of each check's "
        "\"running unguarded\" record",
        "FAIL lock functions: the server refuses GET_LOCK: " + cluster_refusal.message() +
            "; with ha.enabled every check would run unguarded"}},
      {"a replica",
       {Error(), Error(), replica, {}},
       {"ok   lock server: db3:3306 (server_id 3); read-only (super_read_only=ON), a single server",
        "warn the server is read-only (a replica?): a replica that lags alerts records that were already fixed; "
        "instances that lock on different replicas do not exclude each other",
        works}},
      {"a Group Replication member",
       {Error(), Error(), {"db4", 3306, "4", GroupMember("aaaaaaaa-bbbb")}, {}},
       {"ok   lock server: db4:3306 (server_id 4); read-write, a member of Group Replication group aaaaaaaa-bbbb",
        "warn the lock server is a member of Group Replication group aaaaaaaa-bbbb: its locks are member-local, so "
        "every instance must lock on this same member, db4:3306 (server_id 4)",
        works}},
      {"identity unreadable", {Error(), Error::New("invalid connection", ErrorCode::kBadConnection), {}, {}},
       {"warn lock server: its identity cannot be read: invalid connection", works}},
      {"GET_LOCK refused",
       {Error(), Error(), db1,
        {"GET_LOCK", Error::New("Error 1235 (42000): not supported", ErrorCode::kServer)}},
       {server,
        "FAIL lock functions: the server refuses GET_LOCK: Error 1235 (42000): not supported; with ha.enabled every "
        "check would run unguarded"}},
      {"ownership answered wrongly",
       {Error(), Error(), db1, {"the ownership check", Error::New("IS_USED_LOCK does not name this session")}},
       {server,
        "FAIL lock functions: the server refuses the ownership check: IS_USED_LOCK does not name this session; with "
        "ha.enabled every check would run unguarded"}},
      {"session lost on release",
       {Error(), Error(), db1, {"RELEASE_LOCK", Error::New("context deadline exceeded", ErrorCode::kDeadlineExceeded)}},
       {server, "warn lock functions: RELEASE_LOCK failed: context deadline exceeded"}},
  };
  // Whole vectors are compared, so a line too many, a missing line or a changed order fails the
  // case that c.what names.
  for (const Case& c : cases) EXPECT_EQ(Marked(LockFunctionLines(c.findings, "g")), c.lines) << c.what;
}

// What CheckLockFunctions prints for the server at `settings`, with the
// group "g" and the default timings.
std::string Printed(const DatabaseSettings& settings, bool* failed) {
  // open_memstream grows a buffer of its own and stores its address and length in these two
  // variables. They are dependable only after a flush or close, so they are not read before
  // fclose.
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
  // and the next line leaves by hand. In that case *failed keeps the value the caller gave it.
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return "";
  {
    // The inner scope ends the report and the lock sessions before the stream is closed, so
    // neither outlives the FILE that the report was given.
    Report report(out);
    ServerLockSessions sessions(settings, SystemClock(), testing::UtcZone(), 30s);
    CheckLockFunctions(sessions, "g", HaSettings{}, SystemClock(), report);
    *failed = report.failed();
  }
  std::fclose(out);
  // The text is copied by its length before the buffer is released; the buffer comes from malloc,
  // so the caller of open_memstream has to free it.
  std::string printed(text, size);
  std::free(text);
  return printed;
}

TEST(LockFunctionLinesTest, RealServerWorksForAReadOnlyLogin) {
  testing::TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  // Starts as the opposite of what is expected, so the test cannot pass unless Printed really sets
  // it.
  bool failed = true;
  const std::string printed = Printed(tdb.Settings(), &failed);
  EXPECT_FALSE(failed);
  // The host name and server_id depend on the machine that runs the test, so the expected text
  // takes them from the server itself. The row count is asserted before identity[0] is used.
  const auto identity = tdb.Query("SELECT @@hostname, @@server_id");
  ASSERT_EQ(identity.size(), 1u);
  // The exact text also fixes the order: timings, server, lock functions, and last the exclusion
  // check, which needs a second session.
  EXPECT_EQ(printed, "ok   database: lock group g: ha.wait 15m0s, ha.hold 5m0s, ha.session_timeout 30s\n"
                     "ok   database: lock server: " + identity[0][0].value_or("?") + ":" +
                         std::to_string(tdb.port()) + " (server_id " + identity[0][1].value_or("?") +
                         "); read-write, a single server\n"
                         "ok   database: lock functions: GET_LOCK, the ownership check and RELEASE_LOCK work for "
                         "this login (lock group g)\n"
                         "ok   database: lock exclusion: a second session cannot take a lock the first one holds\n");
}

// What CheckLockFunctions prints for the server `table` answers by.
std::string PrintedFor(std::vector<testing::FakeMysqlServer::Entry> table, bool* failed) {
  // The fake server is a local that lives until Printed has returned, so it can answer during the
  // whole check. Its port is chosen at run time and therefore read from the server.
  testing::FakeMysqlServer server(std::move(table));
  EXPECT_TRUE(server.ok());
  return Printed(DatabaseSettings{"127.0.0.1", server.port(), "monitor", "pw", "bind"}, failed);
}

using Match = testing::FakeMysqlServer::Match;
using ResultSet = testing::FakeMysqlServer::ResultSet;

TEST(LockFunctionLinesTest, ASplittingProxyThatLetsTwoSessionsHoldALockFails) {
  // Every session is told that it took the lock, holds it and released it.
  bool failed = false;
  // The statements are matched by their beginning, so the lock name inside them does not matter.
  // GET_LOCK returns 1 when the lock was taken; a real server would not give 1 to a second session
  // while the first holds the same name. Here both get it, and the ownership answer agrees, so
  // each function on its own looks fine and only the exclusion check can fail.
  const std::string printed = PrintedFor(
      testing::MariaDbAnswers(false,
                              {
                                  {Match::kPrefix, "SELECT GET_LOCK(", ResultSet{{"GET_LOCK"}, {{"1"}}}},
                                  {Match::kPrefix, "SELECT IS_USED_LOCK(",
                                   ResultSet{{"owned", "id"}, {{"1", std::string(testing::FakeMysqlServer::kConnectionId)}}}},
                                  {Match::kPrefix, "SELECT RELEASE_LOCK(", ResultSet{{"RELEASE_LOCK"}, {{"1"}}}},
                              }),
      &failed);
  EXPECT_TRUE(failed);
  // MatchesRegex must match the whole text, so the leading group takes in the lines before the
  // FAIL line, and the final newline makes that line the last. The lock name is matched by its
  // character set, not by its value.
  EXPECT_THAT(printed, ::testing::MatchesRegex(
                           "(.*\n)*FAIL database: lock exclusion: two sessions of this login both took the lock "
                           "[a-z0-9:_-]+: its locks do not exclude each other \\(a proxy that sends statements to "
                           "several servers\\?\\), so every instance would run every check\n"));
}

TEST(LockFunctionLinesTest, AGaleraNodeThatRefusesGetLockFailsWithItsCause) {
  bool failed = false;
  // With true the fake answers as a node of a Galera cluster, and GET_LOCK gets an error packet in
  // place of a row. Number, SQL state and message come back joined as "Error 1235 (42000): ...".
  const std::string printed = PrintedFor(
      testing::MariaDbAnswers(true, {{Match::kPrefix, "SELECT GET_LOCK(",
                                      testing::FakeMysqlServer::SqlError{
                                          1235, "42000",
                                          "This version of MariaDB doesn't yet support 'GET_LOCK in cluster "
                                          "(WSREP_ON=ON)'"}}}),
      &failed);
  EXPECT_TRUE(failed);
  // The text ends after the refusal: with no lock to be had, no line on lock exclusion follows.
  // The cause is printed before the general failure.
  EXPECT_EQ(printed,
            "ok   database: lock group g: ha.wait 15m0s, ha.hold 5m0s, ha.session_timeout 30s\n"
            "ok   database: lock server: db2:3306 (server_id 2); read-write, a node of a Galera cluster of 3 nodes\n"
            "FAIL database: the lock server is a node of a Galera cluster of 3 nodes and refuses GET_LOCK under "
            "wsrep_on=ON (as MariaDB 10.6.13 and 10.11.3 do): every check runs unguarded, and this is the cause of "
            "each check's \"running unguarded\" record\n"
            "FAIL database: lock functions: the server refuses GET_LOCK: Error 1235 (42000): This version of MariaDB "
            "doesn't yet support 'GET_LOCK in cluster (WSREP_ON=ON)'; with ha.enabled every check would run "
            "unguarded\n");
}

}  // namespace
}  // namespace bam
