// The scratch-database helper that the database, schedule, check and
// end-to-end tests share.
#include "support/test_database.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace bam::testing {
namespace {

// The inner scope ends the first database's life before the second one opens, so the last query
// can look for its name from outside.
TEST(TestDatabaseTest, CreatesTablesRunsFixturesAndDropsTheDatabase) {
  std::string name;
  {
    TestDatabase tdb;
    ASSERT_TRUE(tdb.ok());
    name = tdb.name();
    ASSERT_TRUE(tdb.Exec("INSERT INTO services VALUES (1, 'svc'); INSERT INTO agents VALUES (2, NULL)"));
    auto rows = tdb.Query("SELECT s.name, a.name FROM services s, agents a");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "svc");
    EXPECT_EQ(rows[0][1], std::nullopt);
    // One row means exactly one index entry covers the column.
    EXPECT_EQ(tdb.Query("SHOW INDEX FROM bind_agen_acc_serv WHERE Column_name = 'daily_reset_at'").size(), 1u);
    EXPECT_EQ(tdb.Settings().Name, name);
  }
  TestDatabase other;
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.name(), name);
  EXPECT_TRUE(other.Query("SHOW DATABASES LIKE '" + name + "'").empty());
}

TEST(TestDatabaseTest, ReportsARefusedStatementAsAFailure) {
  static TestDatabase* tdb;
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  tdb = &db;
  // The macro catches the failure that Exec records, so the test passes only if there is exactly
  // one, nonfatal, and its text contains this error.
  EXPECT_NONFATAL_FAILURE(tdb->Exec("SELECT * FROM no_such_table"), "Error 1146 (42S02)");
}

}  // namespace
}  // namespace bam::testing
