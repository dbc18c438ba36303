// When the checks run: the schedule built from database rows, on the real
// scheduler driven by a hand-moved clock, from the start through the clock
// moves of each case.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/time_format.h"
#include "schedule/check_schedule.h"
#include "schedule/reset_times.h"
#include "support/scheduler_driver.h"
#include "support/log_capture.h"
#include "support/named_zone.h"

namespace bam {
namespace {

using std::chrono::milliseconds;
using testing::JobRun;
using testing::SchedulerDriver;
using testing::UtcAt;

// The run callback passes CheckJob::check_type to the driver as the label of a run, so these two
// strings must equal the check types the schedule uses; a renamed check fails the cases that
// expect it.
constexpr const char* kFirst = "First Check";
constexpr const char* kSecond = "Second Check";

// A clock move and what it must bring: the checks that start, and the
// instant the scheduler then sleeps towards.
struct Step {
  // An absolute instant, not a distance: it may lie before the previous step's instant, or past
  // several due times at once.
  WallTime to;
  // One entry per run, so a label listed twice means two runs. The order within a step is free,
  // because the expected runs are sorted before they are compared.
  std::vector<std::string> runs;
  // Checked after every step, also after one that starts nothing.
  WallTime sleeps_until;
};

struct TimingCase {
  std::string name;
  // Texts as the query would return them; they go through the real discovery, which parses them
  // and puts them on the clock's date.
  std::vector<std::string> rows;  // the reset-time query's rows
  WallTime start;
  // Later than start in each case: a check due at the very instant of the start is not run that
  // day.
  WallTime first_due;
  std::vector<Step> steps;
  // Declared last and with a default, so the UTC cases can leave it out of their braces.
  const Zone* zone = &testing::UtcZone();  // the zone the rows are wall-clock times of
};

// GoogleTest calls this to print the parameter; without it a failure would show the bytes of the
// struct instead of the case name.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class CheckTimesTest : public ::testing::TestWithParam<TimingCase> {};

// The schedule is complete before the driver starts, so the first sleep already takes all jobs
// into account. The sleeps are checked step by step, while the runs are gathered and compared
// once, after the scheduler has been stopped.
TEST_P(CheckTimesTest, RunsAtItsScheduledMinutes) {
  const TimingCase& c = GetParam();
  SchedulerDriver driver(c.start);
  testing::LogCapture log;

  // Discovery reads the date off the same clock the scheduler runs on.
  std::vector<ResetTimeRow> rows;
  for (const std::string& text : c.rows) rows.push_back({text});
  // Discovery, schedule building and scheduler are the real ones here. What is replaced is the
  // query behind discovery and the action of a check, which merely records that it ran.
  const ScheduleContext ctx{
      log.logger(),
      *c.zone,
      driver.scheduler(),
      [&](std::vector<ResetTime>* out) {
        return DiscoverResetTimes(driver.clock(), *c.zone, log.logger(),
                                  [&](MonoTime, std::vector<ResetTimeRow>* got) {
                                    *got = rows;
                                    // Succeeds whatever the deadline is: these cases are about
                                    // what happens once the rows have arrived.
                                    return Error();
                                  },
                                  out);
      },
      [&](const CheckJob& check, WallTime due) { driver.Recorder(std::string(check.check_type))(due); },
  };
  ASSERT_TRUE(BuildCheckSchedule(ctx).ok());

  std::optional<WallTime> sleeping = driver.Start();
  // Fatal, because the steps assume the scheduler is asleep towards this instant. An empty
  // optional equals no instant, so a scheduler that does not sleep fails here too, reported as "no
  // sleep".
  ASSERT_EQ(sleeping, c.first_due) << (sleeping ? FormatDateTimeUtc(*sleeping) : "no sleep");
  std::vector<JobRun> expected;
  for (const Step& step : c.steps) {
    // A run is expected at the instant the clock was moved to, not at the time it was due: when
    // the clock jumps from 10:00 to 10:06:30, the check due at 10:04 is recorded at 10:06:30.
    for (const std::string& label : step.runs) expected.push_back({label, step.to});
    // The count covers all runs since the start, not just this step's. For Reset1000 it goes 1, 2,
    // 3; a step without runs repeats the number before it, as in 1, 1, 1, 2 when the clock steps
    // back.
    sleeping = driver.StepTo(step.to, expected.size());
    ASSERT_EQ(sleeping, step.sleeps_until)
        << "after the move to " << FormatDateTimeUtc(step.to) << ", sleeping until "
        << (sleeping ? FormatDateTimeUtc(*sleeping) : "none");
  }
  std::vector<JobRun> runs = driver.StopAndRuns();
  // Runs of one step share their instant, so the label decides between them: {kSecond, kFirst} at
  // 10:08 becomes "First Check", "Second Check". The recorded runs are not sorted here and so have
  // to come from the driver in this same order.
  std::sort(expected.begin(), expected.end(),
            [](const JobRun& a, const JobRun& b) { return std::tie(a.at, a.label) < std::tie(b.at, b.label); });
  // Fatal, since the loop below uses one index for both lists.
  ASSERT_EQ(runs.size(), expected.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].label, expected[i].label) << i;
    // Compared as text so that a mismatch is printed as a readable date and time.
    EXPECT_EQ(FormatDateTimeUtc(runs[i].at), FormatDateTimeUtc(expected[i].at)) << i;
  }
}

// The milliseconds are there for the start a fraction of a second after a due minute.
WallTime Jan31(int h, int m, int s, milliseconds ms = milliseconds(0)) { return UtcAt(2025, 1, 31, h, m, s, ms); }
WallTime Feb1(int h, int m, int s) { return UtcAt(2025, 2, 1, h, m, s); }
WallTime Feb2(int h, int m, int s) { return UtcAt(2025, 2, 2, h, m, s); }

// Checks fall 4 and 8 minutes after the reset minute, so 23:56 gives 00:00 and 00:04 on the next
// day, and the 45 seconds of 10:00:45 are dropped: 10:04:00, not 10:04:45. Rows in the same minute
// are not merged and run their checks twice. A jump over five days starts each overdue check once,
// not once per day, and the next due time is counted from the new clock. After a step back to
// 10:01 the check already run at 10:04 is not repeated; the sleep stays at 10:08.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckTimesTest,
    ::testing::Values(
        TimingCase{"Reset1000",
                   {"10:00:00"},
                   Jan31(9, 0, 0),
                   Jan31(10, 4, 0),
                   {{Jan31(10, 4, 0), {kFirst}, Jan31(10, 8, 0)},
                    {Jan31(10, 8, 0), {kSecond}, Feb1(10, 4, 0)},
                    {Feb1(10, 4, 0), {kFirst}, Feb1(10, 8, 0)}}},
        TimingCase{"Reset2356PassesMidnight",
                   {"23:56:00"},
                   Jan31(12, 0, 0),
                   Feb1(0, 0, 0),
                   {{Feb1(0, 0, 0), {kFirst}, Feb1(0, 4, 0)},
                    {Feb1(0, 4, 0), {kSecond}, Feb2(0, 0, 0)},
                    {Feb2(0, 0, 0), {kFirst}, Feb2(0, 4, 0)}}},
        TimingCase{"Reset1000And45SecondsRunsAtSecondZero",
                   {"10:00:45"},
                   Jan31(10, 0, 50),
                   Jan31(10, 4, 0),
                   {{Jan31(10, 4, 0), {kFirst}, Jan31(10, 8, 0)}, {Jan31(10, 8, 0), {kSecond}, Feb1(10, 4, 0)}}},
        TimingCase{"StartAt1005",
                   {"10:00:00"},
                   Jan31(10, 5, 0),
                   Jan31(10, 8, 0),
                   {{Jan31(10, 8, 0), {kSecond}, Feb1(10, 4, 0)}, {Feb1(10, 4, 0), {kFirst}, Feb1(10, 8, 0)}}},
        TimingCase{"StartAt1004AndAFraction",
                   {"10:00:00"},
                   Jan31(10, 4, 0, milliseconds(300)),
                   Jan31(10, 8, 0),
                   {{Jan31(10, 8, 0), {kSecond}, Feb1(10, 4, 0)}, {Feb1(10, 4, 0), {kFirst}, Feb1(10, 8, 0)}}},
        TimingCase{"StartAt1004Exactly",
                   {"10:00:00"},
                   Jan31(10, 4, 0),
                   Jan31(10, 8, 0),
                   {{Jan31(10, 8, 0), {kSecond}, Feb1(10, 4, 0)}}},
        TimingCase{"EqualResetTimesRunTwice",
                   {"10:00:00", "10:00:30"},
                   Jan31(9, 0, 0),
                   Jan31(10, 4, 0),
                   {{Jan31(10, 4, 0), {kFirst, kFirst}, Jan31(10, 8, 0)},
                    {Jan31(10, 8, 0), {kSecond, kSecond}, Feb1(10, 4, 0)}}},
        TimingCase{"ChecksOfTwoResetTimesInOneMinute",
                   {"10:00:00", "10:04:00"},
                   Jan31(9, 0, 0),
                   Jan31(10, 4, 0),
                   {{Jan31(10, 4, 0), {kFirst}, Jan31(10, 8, 0)},
                    {Jan31(10, 8, 0), {kSecond, kFirst}, Jan31(10, 12, 0)},
                    {Jan31(10, 12, 0), {kSecond}, Feb1(10, 4, 0)}}},
        TimingCase{"ClockStepsForwardPastTheFirstCheck",
                   {"10:00:00"},
                   Jan31(10, 0, 0),
                   Jan31(10, 4, 0),
                   {{Jan31(10, 6, 30), {kFirst}, Jan31(10, 8, 0)},
                    {Jan31(10, 8, 0), {kSecond}, Feb1(10, 4, 0)}}},
        TimingCase{"ClockStepsForwardPastBothChecksAndDays",
                   {"10:00:00"},
                   Jan31(10, 0, 0),
                   Jan31(10, 4, 0),
                   {{UtcAt(2025, 2, 5, 10, 9, 0), {kFirst, kSecond}, UtcAt(2025, 2, 6, 10, 4, 0)}}},
        TimingCase{"ClockStepsBackAfterTheFirstCheck",
                   {"10:00:00"},
                   Jan31(10, 0, 0),
                   Jan31(10, 4, 0),
                   {{Jan31(10, 4, 0), {kFirst}, Jan31(10, 8, 0)},
                    {Jan31(10, 1, 0), {}, Jan31(10, 8, 0)},
                    {Jan31(10, 4, 0), {}, Jan31(10, 8, 0)},
                    {Jan31(10, 8, 0), {kSecond}, Feb1(10, 4, 0)}}}),
    [](const ::testing::TestParamInfo<TimingCase>& param) { return param.param.name; });

// Across the daylight-saving changes of 2025 the checks stay on the local
// reset minute: Berlin (CET +1, CEST +2) moves on 30 March and 26 October,
// New York (EST -5, EDT -4) on 9 March and 2 November. All instants in UTC.
const Zone* const kBerlin = &testing::BerlinZone();
// The cases store just this address, so the zone behind it has to live as long as the tests do.
const Zone* const kNewYork = &testing::NewYorkZone();

// The distance between two days' checks changes with the offset. For Berlin, 10:00 is 09:00 UTC on
// 29 March and 08:00 UTC on 30 March, so the first check moves from 09:04 to 08:04, 23 hours
// later; in October it moves from 08:04 to 09:04, 25 hours later. A schedule that added 24 hours
// each time would fail here. The skipped 02:30 affects its own day alone: on 31 March it is 00:30
// UTC again, hence the check at 00:34.
INSTANTIATE_TEST_SUITE_P(
    DaylightSaving, CheckTimesTest,
    ::testing::Values(
        TimingCase{"BerlinSpringForward",
                   {"10:00:00"},
                   UtcAt(2025, 3, 29, 8, 0, 0),
                   UtcAt(2025, 3, 29, 9, 4, 0),
                   {{UtcAt(2025, 3, 29, 9, 4, 0), {kFirst}, UtcAt(2025, 3, 29, 9, 8, 0)},
                    {UtcAt(2025, 3, 29, 9, 8, 0), {kSecond}, UtcAt(2025, 3, 30, 8, 4, 0)},
                    {UtcAt(2025, 3, 30, 8, 4, 0), {kFirst}, UtcAt(2025, 3, 30, 8, 8, 0)},
                    {UtcAt(2025, 3, 30, 8, 8, 0), {kSecond}, UtcAt(2025, 3, 31, 8, 4, 0)}},
                   kBerlin},
        TimingCase{"BerlinFallBack",
                   {"10:00:00"},
                   UtcAt(2025, 10, 25, 7, 0, 0),
                   UtcAt(2025, 10, 25, 8, 4, 0),
                   {{UtcAt(2025, 10, 25, 8, 4, 0), {kFirst}, UtcAt(2025, 10, 25, 8, 8, 0)},
                    {UtcAt(2025, 10, 25, 8, 8, 0), {kSecond}, UtcAt(2025, 10, 26, 9, 4, 0)},
                    {UtcAt(2025, 10, 26, 9, 4, 0), {kFirst}, UtcAt(2025, 10, 26, 9, 8, 0)}},
                   kBerlin},
        // 02:30 does not exist on 30 March: it is read as 01:30 UTC (03:30 CEST).
        TimingCase{"BerlinResetInTheSkippedHour",
                   {"02:30:00"},
                   UtcAt(2025, 3, 29, 12, 0, 0),
                   UtcAt(2025, 3, 30, 1, 34, 0),
                   {{UtcAt(2025, 3, 30, 1, 34, 0), {kFirst}, UtcAt(2025, 3, 30, 1, 38, 0)},
                    {UtcAt(2025, 3, 30, 1, 38, 0), {kSecond}, UtcAt(2025, 3, 31, 0, 34, 0)}},
                   kBerlin},
        // 02:30 comes twice on 26 October: checked once, after the first.
        TimingCase{"BerlinResetInTheRepeatedHour",
                   {"02:30:00"},
                   UtcAt(2025, 10, 25, 12, 0, 0),
                   UtcAt(2025, 10, 26, 0, 34, 0),
                   {{UtcAt(2025, 10, 26, 0, 34, 0), {kFirst}, UtcAt(2025, 10, 26, 0, 38, 0)},
                    {UtcAt(2025, 10, 26, 0, 38, 0), {kSecond}, UtcAt(2025, 10, 27, 1, 34, 0)},
                    {UtcAt(2025, 10, 27, 1, 34, 0), {kFirst}, UtcAt(2025, 10, 27, 1, 38, 0)}},
                   kBerlin},
        // 01:58 CET is 00:58 UTC; four minutes later the clocks show 03:02.
        TimingCase{"BerlinCheckAcrossTheChange",
                   {"01:58:00"},
                   UtcAt(2025, 3, 29, 12, 0, 0),
                   UtcAt(2025, 3, 30, 1, 2, 0),
                   {{UtcAt(2025, 3, 30, 1, 2, 0), {kFirst}, UtcAt(2025, 3, 30, 1, 6, 0)},
                    {UtcAt(2025, 3, 30, 1, 6, 0), {kSecond}, UtcAt(2025, 3, 31, 0, 2, 0)}},
                   kBerlin},
        TimingCase{"NewYorkSpringForward",
                   {"10:00:00"},
                   UtcAt(2025, 3, 8, 12, 0, 0),
                   UtcAt(2025, 3, 8, 15, 4, 0),
                   {{UtcAt(2025, 3, 8, 15, 4, 0), {kFirst}, UtcAt(2025, 3, 8, 15, 8, 0)},
                    {UtcAt(2025, 3, 8, 15, 8, 0), {kSecond}, UtcAt(2025, 3, 9, 14, 4, 0)},
                    {UtcAt(2025, 3, 9, 14, 4, 0), {kFirst}, UtcAt(2025, 3, 9, 14, 8, 0)}},
                   kNewYork},
        // 23:56 EDT on 1 November is 03:56 UTC; the next night's 23:56 EST is 04:56.
        TimingCase{"NewYorkFallBackPastMidnight",
                   {"23:56:00"},
                   UtcAt(2025, 11, 1, 12, 0, 0),
                   UtcAt(2025, 11, 2, 4, 0, 0),
                   {{UtcAt(2025, 11, 2, 4, 0, 0), {kFirst}, UtcAt(2025, 11, 2, 4, 4, 0)},
                    {UtcAt(2025, 11, 2, 4, 4, 0), {kSecond}, UtcAt(2025, 11, 3, 5, 0, 0)},
                    {UtcAt(2025, 11, 3, 5, 0, 0), {kFirst}, UtcAt(2025, 11, 3, 5, 4, 0)}},
                   kNewYork}),
    [](const ::testing::TestParamInfo<TimingCase>& param) { return param.param.name; });

}  // namespace
}  // namespace bam
