// Building the schedule with fake collaborators: the exact log, the
// expressions, the jobs, failures to add a job, and no or unreadable
// Reset times.
#include "schedule/check_schedule.h"

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_format.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"

namespace bam {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::UtcAt;

// The marks of the success line, spelled out as UTF-8 bytes.
const std::string kCheck = "\xE2\x9C\x93";  // U+2713
const std::string kArrow = "\xE2\x86\x92";  // U+2192

std::string Scheduled(const std::string& reset_at, const std::string& first, const std::string& second) {
  return "[SETUP] " + kCheck + " Scheduled for reset_at=" + reset_at + " " + kArrow + " checks at " + first +
         " (+4min) and " + second + " (+8min)";
}

// Reset times whose instants are given; their times of day are those
// instants' readings in `zone`.
std::vector<ResetTime> ResetTimes(const std::vector<WallTime>& instants, const Zone& zone) {
  std::vector<ResetTime> out;
  for (const WallTime t : instants) {
    const WallDigits d = zone.Calendar(t);
    out.push_back(ResetTime{TimeOfDay{d.hour, d.minute, d.second}, t});
  }
  return out;
}

// A schedule builder on fakes: Reset times as given (read in `zone`, UTC
// unless given), and a scheduler whose AddJob records each call and refuses
// the calls whose numbers (from 0) are in `refuse`, and whose AddSchedule
// records each schedule.
struct Harness final : public JobScheduler {
  explicit Harness(std::vector<WallTime> times, std::vector<int> refused = {}, Error err = {},
                   const Zone& tz = testing::UtcZone())
      : zone(tz), reset_times(ResetTimes(times, tz)), reset_times_error(std::move(err)), refuse(std::move(refused)) {}

  const Zone& zone;
  std::vector<ResetTime> reset_times;
  Error reset_times_error;
  std::vector<int> refuse;

  LogCapture log;
  std::vector<std::string> expressions;  // added jobs only
  std::vector<Job> jobs;
  std::vector<Schedule> schedules;  // jobs added with a schedule of their own
  int add_calls = 0;
  std::vector<std::string> checks_run;  // "4 First Check" for each check a job ran

  Error Build() {
    const ScheduleContext ctx{
        log.logger(),
        zone,
        *this,
        [this](std::vector<ResetTime>* out) {
          if (reset_times_error) return reset_times_error;
          *out = reset_times;
          return Error();
        },
        [this](const CheckJob& check, WallTime due) {
          checks_run.push_back(std::to_string(check.offset_minutes) + " " + std::string(check.check_type) + " due " +
                               FormatDateTimeUtc(due));
        },
    };
    return BuildCheckSchedule(ctx);
  }

  Error AddJob(std::string_view expression, Job job) override {
    const int call = add_calls++;
    if (std::find(refuse.begin(), refuse.end(), call) != refuse.end()) {
      return Error::New("scheduler refused " + std::string(expression));
    }
    expressions.emplace_back(expression);
    jobs.push_back(std::move(job));
    return Error();
  }
  void AddSchedule(Schedule schedule, Job job) override {
    schedules.push_back(std::move(schedule));
    jobs.push_back(std::move(job));
  }
};

TEST(BuildCheckScheduleTest, ThreeResetTimesGiveSixJobsAndTheirRecords) {
  Harness h({UtcAt(2025, 1, 31, 8, 30, 0), UtcAt(2025, 1, 31, 10, 0, 0), UtcAt(2025, 1, 31, 23, 56, 0)});
  ASSERT_TRUE(h.Build().ok());
  EXPECT_THAT(h.log.Messages(),
              ElementsAre("[SETUP] ========== Setting up dynamic schedules ==========",
                          "[SETUP] Found 3 unique daily_reset_at times", Scheduled("08:30", "08:34", "08:38"),
                          Scheduled("10:00", "10:04", "10:08"), Scheduled("23:56", "00:00", "00:04"),
                          "[SETUP] ========== 6 cron jobs scheduled ==========",
                          "[SETUP] Total checks per day: 6 (efficient!)",
                          "[SETUP] Schedules are static until service restart"));
  EXPECT_THAT(h.expressions,
              ElementsAre("34 8 * * *", "38 8 * * *", "4 10 * * *", "8 10 * * *", "0 0 * * *", "4 0 * * *"));

  // Jobs alternate: the first check, due 4 minutes after its reset and run
  // with 4, then the second, due 8 minutes after and run with 8; each hands
  // the check the instant its run was due.
  for (JobScheduler::Job& job : h.jobs) job(UtcAt(2025, 1, 31, 10, 4, 0));
  EXPECT_THAT(h.checks_run, ElementsAre("4 First Check due 2025-01-31 10:04:00", "8 Second Check due 2025-01-31 10:04:00",
                                       "4 First Check due 2025-01-31 10:04:00", "8 Second Check due 2025-01-31 10:04:00",
                                       "4 First Check due 2025-01-31 10:04:00",
                                       "8 Second Check due 2025-01-31 10:04:00"));
}

struct ExpressionCase {
  WallTime reset_time;
  std::string first;
  std::string second;
  std::string line;
};

void PrintTo(const ExpressionCase& c, std::ostream* os) { *os << c.first << " / " << c.second; }

class CheckExpressionTest : public ::testing::TestWithParam<ExpressionCase> {};

TEST_P(CheckExpressionTest, ChecksFourAndEightMinutesAfterTheResetOnTheInstant) {
  Harness h({GetParam().reset_time});
  ASSERT_TRUE(h.Build().ok());
  EXPECT_THAT(h.expressions, ElementsAre(GetParam().first, GetParam().second));
  EXPECT_EQ(h.log.Messages().at(2), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckExpressionTest,
    ::testing::Values(
        ExpressionCase{UtcAt(2025, 1, 31, 10, 0, 0), "4 10 * * *", "8 10 * * *", Scheduled("10:00", "10:04", "10:08")},
        ExpressionCase{UtcAt(2025, 1, 31, 10, 0, 45), "4 10 * * *", "8 10 * * *",
                       Scheduled("10:00", "10:04", "10:08")},
        ExpressionCase{UtcAt(2025, 1, 31, 23, 56, 0), "0 0 * * *", "4 0 * * *", Scheduled("23:56", "00:00", "00:04")},
        ExpressionCase{UtcAt(2025, 1, 31, 23, 52, 59), "56 23 * * *", "0 0 * * *",
                       Scheduled("23:52", "23:56", "00:00")},
        ExpressionCase{UtcAt(2025, 1, 31, 9, 59, 0), "3 10 * * *", "7 10 * * *", Scheduled("09:59", "10:03", "10:07")},
        ExpressionCase{UtcAt(2025, 1, 31, 0, 0, 0), "4 0 * * *", "8 0 * * *", Scheduled("00:00", "00:04", "00:08")},
        ExpressionCase{UtcAt(2025, 12, 31, 23, 59, 59), "3 0 * * *", "7 0 * * *",
                       Scheduled("23:59", "00:03", "00:07")}));

TEST(BuildCheckScheduleTest, EqualResetTimesGiveTwoPairs) {
  Harness h({UtcAt(2025, 1, 31, 10, 0, 0), UtcAt(2025, 1, 31, 10, 0, 30)});
  ASSERT_TRUE(h.Build().ok());
  EXPECT_THAT(h.expressions, ElementsAre("4 10 * * *", "8 10 * * *", "4 10 * * *", "8 10 * * *"));
  EXPECT_THAT(h.log.Messages(),
              ElementsAre("[SETUP] ========== Setting up dynamic schedules ==========",
                          "[SETUP] Found 2 unique daily_reset_at times", Scheduled("10:00", "10:04", "10:08"),
                          Scheduled("10:00", "10:04", "10:08"), "[SETUP] ========== 4 cron jobs scheduled ==========",
                          "[SETUP] Total checks per day: 4 (efficient!)",
                          "[SETUP] Schedules are static until service restart"));
}

TEST(BuildCheckScheduleTest, NoResetTimesIsSuccessWithNoJobs) {
  Harness h({});
  ASSERT_TRUE(h.Build().ok());
  EXPECT_EQ(h.add_calls, 0);
  EXPECT_THAT(h.log.Messages(), ElementsAre("[SETUP] ========== Setting up dynamic schedules ==========",
                                            "[SETUP] No daily_reset_at times found in database",
                                            "[SETUP] Service will wait for data..."));
}

TEST(BuildCheckScheduleTest, UnreadableResetTimesFailWithTheCauseAttached) {
  Harness h({UtcAt(2025, 1, 31, 10, 0, 0)}, {},
            Error::New("Error 1146 (42S02): Table 'x.bind_agen_acc_serv' doesn't exist", ErrorCode::kServer));
  const Error err = h.Build();
  EXPECT_EQ(err.message(), "get reset times: Error 1146 (42S02): Table 'x.bind_agen_acc_serv' doesn't exist");
  EXPECT_TRUE(err.Is(ErrorCode::kServer));
  EXPECT_EQ(h.add_calls, 0);
  EXPECT_THAT(h.log.Messages(), ElementsAre("[SETUP] ========== Setting up dynamic schedules =========="));
}

TEST(BuildCheckScheduleTest, RefusedJobsAreWarningsAndCountOnlyWholePairs) {
  // Call 0: first check of 08:30 (its second is not tried); call 2: second
  // check of 10:00 (its first stays added); calls 3 and 4: 23:56, both added.
  Harness h({UtcAt(2025, 1, 31, 8, 30, 0), UtcAt(2025, 1, 31, 10, 0, 0), UtcAt(2025, 1, 31, 23, 56, 0)}, {0, 2});
  ASSERT_TRUE(h.Build().ok());
  EXPECT_EQ(h.add_calls, 5);
  EXPECT_THAT(h.expressions, ElementsAre("4 10 * * *", "0 0 * * *", "4 0 * * *"));
  EXPECT_THAT(h.log.Messages(),
              ElementsAre("[SETUP] ========== Setting up dynamic schedules ==========",
                          "[SETUP] Found 3 unique daily_reset_at times",
                          "[WARN] Failed to schedule first check for 08:30: scheduler refused 34 8 * * *",
                          "[WARN] Failed to schedule second check for 10:00: scheduler refused 8 10 * * *",
                          Scheduled("23:56", "00:00", "00:04"), "[SETUP] ========== 2 cron jobs scheduled ==========",
                          "[SETUP] Total checks per day: 2 (efficient!)",
                          "[SETUP] Schedules are static until service restart"));
}

TEST(BuildCheckScheduleTest, EveryJobRefusedIsStillSuccess) {
  Harness h({UtcAt(2025, 1, 31, 10, 0, 0)}, {0});
  ASSERT_TRUE(h.Build().ok());
  EXPECT_THAT(h.expressions, IsEmpty());
  EXPECT_THAT(h.log.Messages(),
              ElementsAre("[SETUP] ========== Setting up dynamic schedules ==========",
                          "[SETUP] Found 1 unique daily_reset_at times",
                          "[WARN] Failed to schedule first check for 10:00: scheduler refused 4 10 * * *",
                          "[SETUP] ========== 0 cron jobs scheduled ==========",
                          "[SETUP] Total checks per day: 0 (efficient!)",
                          "[SETUP] Schedules are static until service restart"));
}

// Outside UTC the jobs follow the local reset time from day to day; the
// records still show today's instants in UTC.
TEST(BuildCheckScheduleTest, OutsideUtcJobsFollowTheLocalResetTime) {
  const Zone& berlin = testing::BerlinZone();
  // Discovered on 29 March 2025, the day before summer time: 10:00 CET.
  Harness h({UtcAt(2025, 3, 29, 9, 0, 0)}, {}, {}, berlin);
  ASSERT_TRUE(h.Build().ok());
  EXPECT_THAT(h.expressions, IsEmpty());
  EXPECT_EQ(h.add_calls, 0);
  ASSERT_EQ(h.schedules.size(), 2u);
  EXPECT_EQ(h.log.Messages().at(2), Scheduled("09:00", "09:04", "09:08"));
  EXPECT_EQ(h.log.Messages().at(3), "[SETUP] ========== 2 cron jobs scheduled ==========");

  // The first check's runs, one after another, from the start of that day.
  std::vector<std::string> runs;
  WallTime after = UtcAt(2025, 3, 29, 0, 0, 0);
  for (int i = 0; i < 3; ++i) {
    const std::optional<WallTime> next = h.schedules[0](after);
    ASSERT_TRUE(next.has_value());
    runs.push_back(FormatDateTime(*next, berlin) + " / " + FormatDateTimeUtc(*next));
    after = *next;
  }
  EXPECT_THAT(runs, ElementsAre("2025-03-29 10:04:00 / 2025-03-29 09:04:00", "2025-03-30 10:04:00 / 2025-03-30 08:04:00",
                                "2025-03-31 10:04:00 / 2025-03-31 08:04:00"));
  EXPECT_EQ(h.schedules[1](UtcAt(2025, 3, 30, 8, 4, 0)), UtcAt(2025, 3, 30, 8, 8, 0));

  // The jobs are still the first check, then the second.
  h.jobs[0](UtcAt(2025, 3, 30, 8, 4, 0));
  h.jobs[1](UtcAt(2025, 3, 30, 8, 8, 0));
  EXPECT_THAT(h.checks_run,
              ElementsAre("4 First Check due 2025-03-30 08:04:00", "8 Second Check due 2025-03-30 08:08:00"));
}

// Etc/UTC is not the only zone that reads as UTC all year: any such zone
// keeps the UTC cron lines.
TEST(BuildCheckScheduleTest, AZoneThatReadsAsUtcAllYearKeepsTheCronLines) {
  const testing::NamedZone abidjan("Africa/Abidjan");
  Harness h({UtcAt(2025, 1, 31, 10, 0, 0)}, {}, {}, abidjan);
  ASSERT_TRUE(h.Build().ok());
  EXPECT_THAT(h.expressions, ElementsAre("4 10 * * *", "8 10 * * *"));
  EXPECT_TRUE(h.schedules.empty());
}

}  // namespace
}  // namespace bam
