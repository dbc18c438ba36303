// The check command's lines on the lock functions: from findings of every
// kind, and against the private MariaDB server.
#include "preflight/lock_functions.h"

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/named_zone.h"
#include "support/test_database.h"

namespace bam {
namespace {

using namespace std::chrono_literals;

// "ok   TEXT" or "warn TEXT" per line.
std::vector<std::string> Marked(const std::vector<ReportLine>& lines) {
  std::vector<std::string> out;
  for (const ReportLine& line : lines) out.push_back((line.warn ? "warn " : "ok   ") + line.text);
  return out;
}

TEST(LockFunctionLinesTest, EveryFindingHasItsLine) {
  const LockServer db1{"db1", 3306, "7", std::nullopt};
  const LockServer galera{"node\x1b" "2", 3306, "2", true};
  const std::string server = "ok   lock server: db1:3306 (server_id 7)";
  const std::string works =
      "ok   lock functions: GET_LOCK, the ownership check and RELEASE_LOCK work for this login (lock group g)";
  struct Case {
    std::string what;
    LockServerFindings findings;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"all well", {Error(), Error(), db1, {}}, {server, works}},
      {"no session",
       {Error::New("Error 1045 (28000): Access denied for user 'monitor'@'10.0.0.9' (using password: YES)"), Error(),
        {}, {}},
       {"warn lock functions: no lock session: Error 1045 (28000): Access denied for user 'monitor'@'10.0.0.9' "
        "(using password: YES)"}},
      {"a Galera node, its name escaped",
       {Error(), Error(), galera, {}},
       {"ok   lock server: node\\x1b2:3306 (server_id 2)",
        "warn lock server: wsrep_on=ON: its locks are node-local, so every instance must lock on this same node",
        works}},
      {"identity unreadable", {Error(), Error::New("invalid connection", ErrorCode::kBadConnection), {}, {}},
       {"warn lock server: its identity cannot be read: invalid connection", works}},
      {"GET_LOCK refused",
       {Error(), Error(), db1,
        {"GET_LOCK", Error::New("Error 1235 (42000): not supported", ErrorCode::kServer)}},
       {server,
        "warn lock functions: the server refuses GET_LOCK: Error 1235 (42000): not supported; with ha.enabled every "
        "check would run unguarded"}},
      {"ownership answered wrongly",
       {Error(), Error(), db1, {"the ownership check", Error::New("IS_USED_LOCK does not name this session")}},
       {server,
        "warn lock functions: the server refuses the ownership check: IS_USED_LOCK does not name this session; with "
        "ha.enabled every check would run unguarded"}},
      {"session lost on release",
       {Error(), Error(), db1, {"RELEASE_LOCK", Error::New("context deadline exceeded", ErrorCode::kDeadlineExceeded)}},
       {server, "warn lock functions: RELEASE_LOCK failed: context deadline exceeded"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Marked(LockFunctionLines(c.findings, "g")), c.lines) << c.what;
}

TEST(LockFunctionLinesTest, RealServerWorksForAReadOnlyLogin) {
  testing::TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    Report report(out);
    ServerLockSessions sessions(tdb.Settings(), SystemClock(), testing::UtcZone(), 30s);
    CheckLockFunctions(sessions, "g", SystemClock(), report);
    EXPECT_FALSE(report.failed());
  }
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  const auto identity = tdb.Query("SELECT @@hostname, @@server_id");
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(printed, "ok   database: lock server: " + identity[0][0].value_or("?") + ":" +
                         std::to_string(tdb.port()) + " (server_id " + identity[0][1].value_or("?") +
                         ")\nok   database: lock functions: GET_LOCK, the ownership check and RELEASE_LOCK work for "
                         "this login (lock group g)\n");
}

}  // namespace
}  // namespace bam
