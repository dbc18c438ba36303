// Discovery and schedule building against the private MariaDB server: which
// records count, fractions of a second, the exact setup records, and a query
// that fails.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cron_scheduler.h"
#include "base/time_format.h"
#include "database/pool.h"
#include "schedule/check_schedule.h"
#include "schedule/reset_times.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"
#include "support/test_database.h"

namespace bam {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::TestDatabase;
using testing::UtcAt;

// The system's monotonic clock, for real deadlines, and a fixed wall clock,
// for a known date of discovery.
class FixedDateClock final : public Clock {
 public:
  explicit FixedDateClock(WallTime now) : now_(now) {}
  // Never advances, so discovery yields the same date on whatever day the tests run.
  WallTime Now() override { return now_; }
  // Must really advance: the query deadlines are computed from it, and a real server answers in
  // real time.
  MonoTime MonotonicNow() override { return SystemClock().MonotonicNow(); }
  // Handed to the system clock, so the wait does not follow now_. The schedulers built on this
  // clock are never started.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime when) override {
    SystemClock().WaitUntil(lock, cv, when);
  }

 private:
  WallTime now_;
};

// Records of service 1 and account 1: four that count, giving three times of
// day, and four that do not.
constexpr const char* kRecords =
    "INSERT INTO bind_agen_acc_serv (service_id, accid_id, status, daily_reset, aktif, daily_reset_at, deleted_at)"
    " VALUES"
    // Counted, whatever their date and status.
    " (1, 1, 0, 1, 1, '2025-01-10 10:00:00', NULL),"
    " (1, 1, 4, 1, 1, '2025-01-31 23:56:00', NULL),"
    " (1, 1, 8, 1, 1, '2024-06-01 08:30:00', NULL),"
    " (1, 1, 4, 1, 1, '2025-01-31 10:00:00', NULL),"  // same time of day as the first: one row
    // Not counted: deleted, inactive, daily reset off, no reset moment.
    " (1, 1, 4, 1, 1, '2025-01-31 07:00:00', '2025-01-20 00:00:00'),"
    " (1, 1, 4, 1, 0, '2025-01-31 07:10:00', NULL),"
    " (1, 1, 4, 0, 1, '2025-01-31 07:20:00', NULL),"
    " (1, 1, 4, 1, 1, NULL, NULL)";

// GoogleTest makes a new fixture object for each test, so a test may alter or drop tables in its
// own TestDatabase member without preparing them for the next one.
class ResetTimesDatabaseTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can rely on an open pool.
  void SetUp() override {
    ASSERT_TRUE(tdb_.ok());
    // The service and the account with id 1 that the records inserted by the tests point to.
    ASSERT_TRUE(tdb_.Exec("INSERT INTO services VALUES (1, 'svc'); INSERT INTO acc_id VALUES (1, 'acc')"));
    ASSERT_TRUE(pool_.Open().ok());
  }

  // Today's instants of the discovered reset times.
  Error Discover(std::vector<WallTime>* instants) {
    // Starts empty on each call, while the instants are appended to the caller's vector.
    std::vector<ResetTime> reset_times;
    Error err = DiscoverResetTimes(clock_, zone_, log_.logger(), query_, &reset_times);
    for (const ResetTime& t : reset_times) instants->push_back(t.today);
    return err;
  }

  // Builds the schedule on a scheduler that is never started.
  Error Build(CronScheduler& scheduler, int* jobs) {
    // The action of a check is empty because no job ever runs: the tests look at the number of
    // jobs, the log and the returned error.
    const ScheduleContext ctx{
        log_.logger(),
        zone_,
        scheduler,
        [&](std::vector<ResetTime>* out) {
          return DiscoverResetTimes(clock_, zone_, log_.logger(), query_, out);
        },
        [](const CheckJob&, WallTime) {},
    };
    // The job count is taken before the result is looked at, so a failed build also reports how
    // many jobs it left behind.
    Error err = BuildCheckSchedule(ctx);
    *jobs = static_cast<int>(scheduler.JobCount());
    return err;
  }

  // Declared before the pool, which takes its settings from it; members are destroyed in reverse
  // order, so the pool goes first and the database after it.
  TestDatabase tdb_;
  // A date that none of the stored records has, so an instant on 15 February can only have taken
  // its date from this clock.
  FixedDateClock clock_{UtcAt(2025, 2, 15, 12, 0, 0)};
  // The stored date-times and times of day are UTC wall-clock readings.
  const Zone& zone_ = testing::UtcZone();
  // Needs tdb_, clock_ and zone_ to be initialised already, which their place above it ensures.
  Pool pool_{tdb_.Settings(), clock_, zone_};
  // Captures the fixture itself and uses pool_ at the time of the call, so it works only after
  // SetUp has opened the pool.
  ResetTimeQuery query_ = [this](MonoTime deadline, std::vector<ResetTimeRow>* rows) {
    return QueryResetTimes(pool_, deadline, rows);
  };
  LogCapture log_;
};

// The query is called directly first, to see the raw texts, and then once more through discovery,
// to see the instants made from them.
TEST_F(ResetTimesDatabaseTest, DistinctTimesOfTheLiveRecordsOnTodaysDate) {
  ASSERT_TRUE(tdb_.Exec(kRecords));
  std::vector<ResetTimeRow> rows;
  // The deadline is a point on the monotonic clock, ten seconds ahead, and not a duration.
  ASSERT_TRUE(QueryResetTimes(pool_, clock_.MonotonicNow() + std::chrono::seconds(10), &rows).ok());
  std::vector<std::string> texts;
  for (const ResetTimeRow& row : rows) texts.push_back(row.DailyResetAt);
  // Sorted by time of day, not in the order of insertion (10:00, 23:56, 08:30, 10:00). The two
  // records at 10:00 have different dates and still give one row, since the date is no part of the
  // value.
  EXPECT_THAT(texts, ElementsAre("08:30:00", "10:00:00", "23:56:00"));

  std::vector<WallTime> reset_times;
  ASSERT_TRUE(Discover(&reset_times).ok());
  EXPECT_THAT(reset_times, ElementsAre(UtcAt(2025, 2, 15, 8, 30, 0), UtcAt(2025, 2, 15, 10, 0, 0),
                                      UtcAt(2025, 2, 15, 23, 56, 0)));
  // Discovery writes to the log for rows it cannot read; here it can read them all.
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(ResetTimesDatabaseTest, FractionsGiveTwoRowsButEqualResetTimes) {
  // A DATETIME without a precision holds whole seconds, so the column has to be widened before the
  // insert or the fractions would be lost.
  ASSERT_TRUE(tdb_.Exec("ALTER TABLE bind_agen_acc_serv MODIFY daily_reset_at DATETIME(6) NULL"));
  // Columns left out take their defaults, and with those the records count. The last two differ in
  // date but not in time of day, so three records give two rows.
  ASSERT_TRUE(tdb_.Exec(
      "INSERT INTO bind_agen_acc_serv (service_id, accid_id, daily_reset_at) VALUES"
      " (1, 1, '2025-01-31 10:00:00.250000'), (1, 1, '2025-01-31 10:00:00.750000'),"
      " (1, 1, '2024-05-05 10:00:00.750000')"));
  std::vector<ResetTimeRow> rows;
  ASSERT_TRUE(QueryResetTimes(pool_, clock_.MonotonicNow() + std::chrono::seconds(10), &rows).ok());
  std::vector<std::string> texts;
  for (const ResetTimeRow& row : rows) texts.push_back(row.DailyResetAt);
  EXPECT_THAT(texts, ElementsAre("10:00:00.250000", "10:00:00.750000"));

  std::vector<WallTime> reset_times;
  ASSERT_TRUE(Discover(&reset_times).ok());
  // Distinctness is decided by the query on the full text, fraction included. Discovery then drops
  // the fraction and does not remove duplicates again, so 10:00:00 appears twice.
  EXPECT_THAT(reset_times, ElementsAre(UtcAt(2025, 2, 15, 10, 0, 0), UtcAt(2025, 2, 15, 10, 0, 0)));
}

TEST_F(ResetTimesDatabaseTest, SetupRecordsForThreeResetTimes) {
  ASSERT_TRUE(tdb_.Exec(kRecords));
  CronScheduler scheduler(clock_);
  int jobs = 0;
  ASSERT_TRUE(Build(scheduler, &jobs).ok());
  // Two checks for each of the three times of day.
  EXPECT_EQ(jobs, 6);
  // Exact texts in exact order. The times are shown to the minute and wrap at midnight: 23:56 plus
  // 4 minutes reads 00:00, with no mention of the next day.
  EXPECT_THAT(log_.Messages(),
              ElementsAre("[SETUP] ========== Setting up dynamic schedules ==========",
                          "[SETUP] Found 3 unique daily_reset_at times",
                          "[SETUP] \xE2\x9C\x93 Scheduled for reset_at=08:30 \xE2\x86\x92 checks at 08:34 (+4min) and "
                          "08:38 (+8min)",
                          "[SETUP] \xE2\x9C\x93 Scheduled for reset_at=10:00 \xE2\x86\x92 checks at 10:04 (+4min) and "
                          "10:08 (+8min)",
                          "[SETUP] \xE2\x9C\x93 Scheduled for reset_at=23:56 \xE2\x86\x92 checks at 00:00 (+4min) and "
                          "00:04 (+8min)",
                          "[SETUP] ========== 6 cron jobs scheduled ==========",
                          "[SETUP] Total checks per day: 6 (efficient!)",
                          "[SETUP] Schedules are static until service restart"));
}

TEST_F(ResetTimesDatabaseTest, SetupRecordsWhenNoRecordCounts) {
  // Only records that do not count.
  ASSERT_TRUE(tdb_.Exec(
      "INSERT INTO bind_agen_acc_serv (service_id, accid_id, daily_reset, aktif, daily_reset_at, deleted_at) VALUES"
      " (1, 1, 1, 1, '2025-01-31 07:00:00', '2025-01-20 00:00:00'), (1, 1, 1, 0, '2025-01-31 07:10:00', NULL),"
      " (1, 1, 0, 1, '2025-01-31 07:20:00', NULL), (1, 1, 1, 1, NULL, NULL)"));
  CronScheduler scheduler(clock_);
  int jobs = 0;
  // Finding no reset time is a success with zero jobs, unlike a query that fails.
  ASSERT_TRUE(Build(scheduler, &jobs).ok());
  EXPECT_EQ(jobs, 0);
  EXPECT_THAT(log_.Messages(), ElementsAre("[SETUP] ========== Setting up dynamic schedules ==========",
                                           "[SETUP] No daily_reset_at times found in database",
                                           "[SETUP] Service will wait for data..."));
}

TEST_F(ResetTimesDatabaseTest, FailingQueryFailsSetupWithTheServersError) {
  ASSERT_TRUE(tdb_.Exec("DROP TABLE bind_agen_acc_serv"));
  CronScheduler scheduler(clock_);
  int jobs = 0;
  const Error err = Build(scheduler, &jobs);
  // The server's own text is kept behind a short prefix. It names the table together with its
  // database, hence tdb_.name() in the expected message.
  EXPECT_EQ(err.message(), "get reset times: Error 1146 (42S02): Table '" + tdb_.name() +
                               ".bind_agen_acc_serv' doesn't exist");
  // The error code survives the added prefix, so callers can still tell a server error by its
  // kind.
  EXPECT_TRUE(err.Is(ErrorCode::kServer));
  EXPECT_EQ(jobs, 0);
  // Setup stops after its opening line; neither a count nor the "no times found" text may appear,
  // as that would pass a failure off as an empty table.
  EXPECT_THAT(log_.Messages(), ElementsAre("[SETUP] ========== Setting up dynamic schedules =========="));
}

}  // namespace
}  // namespace bam
