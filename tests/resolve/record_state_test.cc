// Whether an alerted record is fixed, read again by id from the private
// MariaDB server: the reasons a record is no longer stuck, and the one query
// that reads any number of records.
#include "resolve/record_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e_fixtures.h"
#include "support/named_zone.h"
#include "support/test_database.h"

namespace bam {
namespace {

// Baseline record that counts as stuck: id 7, status 4, aktif 1, daily_reset 1, not deleted. The
// initializer is positional, so it depends on the field order of RecordState. Each case below
// changes what it tests on a fresh copy.
RecordState Stuck() { return RecordState{7, 4, 1, 1, 0}; }

TEST(RecordStateTest, AFixedRecordSaysWhy) {
  struct Case {
    std::string name;
    // Empty stands for a record whose row is gone, which must resolve as "deleted" just like a row
    // with its deleted flag set.
    std::optional<RecordState> state;
    // Empty means the record is still stuck and has no resolution to report.
    std::optional<std::string> reason;
  };
  RecordState eight = Stuck();
  eight.Status = 8;
  RecordState reset = Stuck();
  reset.Status = 0;
  RecordState two = Stuck();
  two.Status = 2;
  RecordState inactive = Stuck();
  inactive.Aktif = 0;
  RecordState off = Stuck();
  off.DailyReset = 0;
  RecordState deleted = Stuck();
  deleted.Deleted = 1;
  // Starts from status 0, so three reasons apply at once: "status 0", "inactive" and "deleted".
  // Only the last may be reported.
  RecordState everything = reset;  // deleted outranks the rest
  everything.Deleted = 1;
  everything.Aktif = 0;
  const std::vector<Case> cases = {
      {"status 4: stuck", Stuck(), std::nullopt},
      {"status 8: stuck", eight, std::nullopt},
      {"status 0", reset, "status 0"},
      {"status 2", two, "status 2"},
      {"inactive", inactive, "inactive"},
      {"daily reset off", off, "daily reset off"},
      {"deleted", deleted, "deleted"},
      {"no row any more", std::nullopt, "deleted"},
      {"deleted and inactive", everything, "deleted"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolutionOf(c.state), c.reason) << c.name;
}

TEST(RecordStateTest, OneQueryReadsTheRecordsThatExist) {
  testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(testing::InsertNames(db));
  // The trailing values are daily_reset, then aktif, the reverse of their order in RecordState:
  // row 3 ends in 1, 0 and is inactive, while row 4 ends in 0 and has its daily reset off. Row 5
  // sets a deletion time.
  ASSERT_TRUE(testing::InsertAgents(db, {
                                            {1, 1, 1, "1", 4, "'2025-01-31 10:00:00'"},
                                            {2, 1, 1, "1", 0, "'2025-01-31 10:00:00'"},
                                            {3, 1, 1, "1", 8, "'2025-01-31 10:00:00'", 1, 0},
                                            {4, 1, 1, "1", 4, "'2025-01-31 10:00:00'", 0},
                                            {5, 1, 1, "1", 4, "'2025-01-31 10:00:00'", 1, 1, "'2025-01-31 10:05:00'"},
                                        }));
  Pool pool(db.Settings(), SystemClock(), testing::UtcZone());
  PoolRecordStates source(pool);
  std::vector<RecordState> rows;
  // Id 99 was never inserted; the read must still succeed and simply return no row for it, so six
  // ids give five rows.
  const std::vector<int64_t> ids = {1, 2, 3, 4, 5, 99};
  ASSERT_TRUE(source.Read(SystemClock().MonotonicNow() + std::chrono::seconds(30), ids, &rows).ok());
  // The query has no ORDER BY, so the rows are sorted by id before the reasons are compared by
  // position.
  std::sort(rows.begin(), rows.end(), [](const RecordState& a, const RecordState& b) { return a.ID < b.ID; });
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::optional<std::string>> reasons;
  for (const RecordState& row : rows) reasons.push_back(ResolutionOf(row));
  EXPECT_EQ(reasons, (std::vector<std::optional<std::string>>{std::nullopt, "status 0", "inactive", "daily reset off",
                                                              "deleted"}));
  // The text carries one placeholder per id, so a count of 3 gives three question marks.
  EXPECT_EQ(RecordStateQuery(3),
            "SELECT id, status, aktif, daily_reset, deleted_at IS NOT NULL AS deleted FROM bind_agen_acc_serv"
            " WHERE id IN (?, ?, ?)");
}

}  // namespace
}  // namespace bam
