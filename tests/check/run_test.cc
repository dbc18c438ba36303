/*
 * Drives RunStuckAgentCheck on a hand-set clock and checks the minute it queries, the records it
 * logs, the alerts and failure notices it hands over, and the figures it returns. The fixture
 * stands in for both the query and the delivery, so a test fills in rows, errors and delays, calls
 * Run, and then reads the calls the fixture recorded. The fake query and the fake alert move the
 * clock themselves, which makes the logged durations exact. Fixture fields outlive a Run, so a
 * test that loops over cases must set or clear what it depends on before each one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "check/run.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;
using testing::UtcAt;

// A record in status 4 that was due to reset at 10:00. The fake query hands back rows without
// looking at the window, so this time does not decide whether a row is found.
BindAgent Row(int64_t id) {
  BindAgent a;
  a.ID = id;
  a.Status = 4;
  a.DailyReset = true;
  a.DailyResetAt = UtcAt(2025, 1, 31, 10, 0, 0);
  a.ServiceName = "svc" + std::to_string(id);
  return a;
}

// What the check asked of the query and of the alert.
struct QueryCall {
  // The deadline is on the monotonic clock while the window is wall time, so the two are compared
  // with different readings of the test clock.
  MonoTime deadline;
  WallTime from;
  WallTime to;
};
struct AlertCall {
  int64_t id;
  std::string check_type;
  int minutes;
};

// The run computes in UTC alone; its log is stamped in UTC (LogCapture). The
// fixture is the run's source and delivery: one message per record.
class CheckRunTest : public ::testing::Test, public StuckAgentSource, public CheckDelivery {
 protected:
  // Runs one check whose query answers `rows` (or `query_err`) after
  // `query_time`, and whose alert for each id in `failing` fails; `to`
  // takes the records (else the fixture's log).
  CheckOutcome Run(int offset, std::string_view checkType, LogCapture* to = nullptr) {
    // Without `to`, records pile up in the fixture's log across runs; a case that checks records
    // by position passes a log of its own.
    LogCapture& into = to != nullptr ? *to : log;
    // Set before the run starts, because QueryFailed counts the records of this log while the run
    // is still going.
    records_ = &into;
    // The fixture is passed twice, as the source and as the delivery. An unset `due` means the run
    // starts exactly on time by the test clock.
    const CheckOutcome outcome =
        RunStuckAgentCheck({clock, into.logger(), *this, *this}, offset, checkType, due.value_or(clock.Now()));
    // The check type is copied and the records are counted here, right after the run returns, so a
    // test can tell whether anything was logged later.
    reports.push_back({outcome, std::string(outcome.check_type), into.Messages().size()});
    return outcome;
  }

  Error Query(MonoTime deadline, WallTime from, WallTime to, std::vector<BindAgent>* out) override {
    queries.push_back({deadline, from, to});
    // The delay is applied before the result is chosen, so a failing query takes its time too.
    clock.Advance(query_time);
    // A failure returns before `out` is written, so the configured rows never reach the run.
    if (query_err) return query_err;
    *out = rows;
    return Error();
  }
  // A fixed answer of one keeps each alert separate; SendAlerts checks that the run keeps to it.
  size_t NextMessageSize(std::span<const BindAgent>, std::string_view, int) override { return 1; }
  void SendAlerts(std::span<const BindAgent> agents, std::string_view type, int minutes,
                  const AgentOutcome& done) override {
    EXPECT_EQ(agents.size(), 1u);
    const BindAgent& agent = agents[0];
    alerts.push_back({agent.ID, std::string(type), minutes});
    // Time passes before `done` is called, so each alert's cost is part of the run's duration.
    clock.Advance(alert_time);
    Error err;
    for (int64_t id : failing)
      if (id == agent.ID) err = Error::New("discord API error: status 500: down");
    // Called once for the record whether it failed or not; an Error left empty reports success.
    done(agent, err);
  }
  void QueryFailed(std::string_view type, WallTime from, WallTime to, const Error& err) override {
    notices.push_back({std::string(type), from, to, err.message(), records_->Messages().size()});
  }

  struct Report {
    CheckOutcome outcome;
    std::string check_type;  // outcome.check_type's text, kept
    size_t records_before;   // log records written when the run returned
  };
  // What QueryFailed was told, plus the number of records already logged at that moment, which
  // shows whether the notice came before or after the error record.
  struct Notice {
    std::string check_type;
    WallTime from;
    WallTime to;
    std::string error;
    size_t records_before;
  };

  // Must stay declared above `log`, which is built from it; members are initialized in declaration
  // order.
  ManualClock clock{UtcAt(2025, 1, 31, 10, 4, 0)};
  std::optional<WallTime> due;  // the instant the run was due; none: the clock's reading at the run
  LogCapture log{clock};
  std::vector<BindAgent> rows;
  Error query_err;
  std::vector<int64_t> failing;
  // With both delays at zero the fake calls leave the clock where it is, and a run's duration
  // prints as 0s.
  std::chrono::nanoseconds query_time{0};
  std::chrono::nanoseconds alert_time{0};
  std::vector<QueryCall> queries;
  std::vector<AlertCall> alerts;
  std::vector<Notice> notices;
  std::vector<Report> reports;

 private:
  // Run points this at the log in use each time, so a pointer to an earlier case's local log is
  // replaced before the next run reads it.
  LogCapture* records_ = &log;
};

TEST_F(CheckRunTest, WindowIsTheWholeUtcMinuteOffsetBeforeTheDueInstant) {
  struct Case {
    WallTime now;
    WallTime due;
    int offset;
    WallTime from;
    std::string current;
    std::string window;
  };
  // The offset is taken from the due instant and the result cut to its minute: 10:04:59.999999999
  // less 4 minutes is 10:00:59.999999999, which gives 10:00:00. Likewise 00:03:30 on 1 January
  // gives 23:59:00 the day before, with a window that ends at 00:00:00.
  const std::vector<Case> cases = {
      {UtcAt(2025, 1, 31, 10, 4, 0), UtcAt(2025, 1, 31, 10, 4, 0), 4, UtcAt(2025, 1, 31, 10, 0, 0),
       "2025-01-31 10:04:00", "10:00:00 - 10:01:00"},
      {UtcAt(2025, 1, 31, 10, 8, 0), UtcAt(2025, 1, 31, 10, 8, 0), 8, UtcAt(2025, 1, 31, 10, 0, 0),
       "2025-01-31 10:08:00", "10:00:00 - 10:01:00"},
      // A run that starts late (a loaded host, a stepped clock) still looks at
      // the minute it was due for; "Current time" shows the clock.
      {UtcAt(2025, 1, 31, 10, 5, 10), UtcAt(2025, 1, 31, 10, 4, 0), 4, UtcAt(2025, 1, 31, 10, 0, 0),
       "2025-01-31 10:05:10", "10:00:00 - 10:01:00"},
      {UtcAt(2025, 1, 31, 10, 6, 0), UtcAt(2025, 1, 31, 10, 4, 0), 4, UtcAt(2025, 1, 31, 10, 0, 0),
       "2025-01-31 10:06:00", "10:00:00 - 10:01:00"},
      {UtcAt(2025, 1, 31, 10, 4, 59, 999'999'999ns), UtcAt(2025, 1, 31, 10, 4, 59, 999'999'999ns), 4,
       UtcAt(2025, 1, 31, 10, 0, 0), "2025-01-31 10:04:59", "10:00:00 - 10:01:00"},
      // Across midnight into the previous day, month and year.
      {UtcAt(2025, 3, 1, 0, 2, 0), UtcAt(2025, 3, 1, 0, 2, 0), 4, UtcAt(2025, 2, 28, 23, 58, 0),
       "2025-03-01 00:02:00", "23:58:00 - 23:59:00"},
      {UtcAt(2026, 1, 1, 0, 3, 30), UtcAt(2026, 1, 1, 0, 3, 30), 4, UtcAt(2025, 12, 31, 23, 59, 0),
       "2026-01-01 00:03:30", "23:59:00 - 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " offset " + std::to_string(c.offset));
    clock.Set(c.now);
    queries.clear();
    // A fresh log for each case puts the three header records at indices 0 to 2.
    LogCapture case_log(clock);
    due = c.due;
    Run(c.offset, "First Check", &case_log);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].from, c.from);
    EXPECT_EQ(queries[0].to, c.from + 1min);
    // The clock can be read after the run because the query takes no time and there are no rows to
    // alert, so it still stands where it was when the query was called.
    EXPECT_EQ(queries[0].deadline, clock.MonotonicNow() + 30s);
    const std::vector<std::string> m = case_log.Messages();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0], "[CHECK] ========== First Check (" + std::to_string(c.offset) + " min after reset) ==========");
    EXPECT_EQ(m[1], "[CHECK] Current time: " + c.current);
    EXPECT_EQ(m[2], "[CHECK] Looking for daily_reset_at between: " + c.window);
  }
}

// The whole log is compared, so a run without rows must write neither a "Found" record nor an
// alert summary.
TEST_F(CheckRunTest, NoRowsGiveTheAllClearThenTheDuration) {
  query_time = 1500ms;
  Run(4, "First Check");
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "[CHECK] ========== First Check (4 min after reset) ==========",
                                "[CHECK] Current time: 2025-01-31 10:04:00",
                                "[CHECK] Looking for daily_reset_at between: 10:00:00 - 10:01:00",
                                "[CHECK] \xE2\x9C\x93 All clear! No stuck agents for reset_at=10:00",
                                "[CHECK] Duration: 1.5s",
                            }));
  // The duration format ends in its own line feed: exactly one, none added.
  EXPECT_TRUE(log.Text().ends_with(" [CHECK] Duration: 1.5s\n")) << log.Text();
  EXPECT_FALSE(log.Text().ends_with("\n\n"));
}

TEST_F(CheckRunTest, EveryRowIsAlertedInOrderAndFailuresAreCounted) {
  // Eight minutes after the reset, so the second check looks at the same 10:00 minute as a first
  // check at 10:04.
  clock.Set(UtcAt(2025, 1, 31, 10, 8, 0));
  rows = {Row(11), Row(12), Row(13)};
  // The middle row fails, so the alert for row 13 shows that the run carries on after a failure.
  failing = {12};
  query_time = 2ms;
  // Three alerts of 100us on top of the 2ms query make the 2.3ms in the last record; the failed
  // alert counts as well.
  alert_time = 100us;
  Run(8, "Second Check");

  ASSERT_EQ(alerts.size(), 3u);
  for (size_t i = 0; i < alerts.size(); ++i) {
    EXPECT_EQ(alerts[i].id, rows[i].ID);
    EXPECT_EQ(alerts[i].check_type, "Second Check");
    EXPECT_EQ(alerts[i].minutes, 8);
  }
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "[CHECK] ========== Second Check (8 min after reset) ==========",
                "[CHECK] Current time: 2025-01-31 10:08:00",
                "[CHECK] Looking for daily_reset_at between: 10:00:00 - 10:01:00",
                "[CHECK] \xE2\x9A\xA0\xEF\xB8\x8F Found 3 bind agents stuck in status 4 or 8",
                "[CHECK] These agents did NOT reset to 0 after 8 minutes",
                "[ERROR] Failed Discord alert for bind_agent_id=12: discord API error: status 500: down",
                "[CHECK] Discord alerts: 2/3 sent successfully",
                "[CHECK] Duration: 2.3ms",
            }));
}

TEST_F(CheckRunTest, SummaryCountsAllFailedAndAllSent) {
  struct Case {
    std::vector<int64_t> failing;
    std::string summary;
  };
  for (const Case& c : std::vector<Case>{{{}, "[CHECK] Discord alerts: 2/2 sent successfully"},
                                         {{1, 2}, "[CHECK] Discord alerts: 0/2 sent successfully"}}) {
    SCOPED_TRACE(c.summary);
    LogCapture case_log(clock);
    rows = {Row(1), Row(2)};
    failing = c.failing;
    Run(4, "First Check", &case_log);
    const std::vector<std::string> m = case_log.Messages();
    // Three header records, two about the rows found, the summary and the duration make seven;
    // each failed alert adds one error record. With both failing that is nine.
    ASSERT_EQ(m.size(), 7u + c.failing.size());
    EXPECT_EQ(m[m.size() - 2], c.summary);
    EXPECT_EQ(m.back(), "[CHECK] Duration: 0s");
  }
}

TEST_F(CheckRunTest, FailedQueryLogsTheHeaderAndTheErrorOnly) {
  rows = {Row(1)};  // never used: rows read before a failure are dropped
  query_err = Error::New("context deadline exceeded", ErrorCode::kDeadlineExceeded);
  // The clock moves by 30 seconds, yet a failed run logs no duration: the error is its last
  // record.
  query_time = 30s;
  Run(4, "First Check");
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "[CHECK] ========== First Check (4 min after reset) ==========",
                                "[CHECK] Current time: 2025-01-31 10:04:00",
                                "[CHECK] Looking for daily_reset_at between: 10:00:00 - 10:01:00",
                                "[ERROR] Query failed: context deadline exceeded",
                            }));
}

// A failed query is told to the delivery once, with the window the run
// could not look at and the error, after the error record; a run whose
// query works never tells it.
TEST_F(CheckRunTest, FailedQueryTellsTheNoticeOnceWithItsWindow) {
  // The failing run goes first, so the working run also shows that no earlier notice is repeated
  // once the list is cleared.
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "query fails" : "query works");
    clock.Set(UtcAt(2025, 1, 31, 10, 6, 30));  // two and a half minutes late
    notices.clear();
    LogCapture case_log(clock);
    // The working case has to assign an empty Error, or the one from the pass before would still
    // be set.
    query_err = fails ? Error::New("invalid connection", ErrorCode::kBadConnection) : Error();
    // Counted from the due instant the window starts at 10:00; counted from the late clock,
    // 10:06:30, it would start at 10:02.
    due = UtcAt(2025, 1, 31, 10, 4, 0);
    Run(4, "First Check", &case_log);
    if (!fails) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].check_type, "First Check");
    EXPECT_EQ(notices[0].from, UtcAt(2025, 1, 31, 10, 0, 0));
    EXPECT_EQ(notices[0].to, UtcAt(2025, 1, 31, 10, 1, 0));
    EXPECT_EQ(notices[0].error, "invalid connection");
    // The count is taken inside QueryFailed: three header records and the error make four. A
    // notice given before the error was logged would show three.
    EXPECT_EQ(notices[0].records_before, 4u) << "after the header and the error record";
    EXPECT_EQ(case_log.Messages().back(), "[ERROR] Query failed: invalid connection");
  }
}

// The run's figures come back once it has written its last record, with its
// start reading.
TEST_F(CheckRunTest, ReportCarriesTheFiguresAfterTheLastRecord) {
  struct Case {
    std::string name;
    std::vector<BindAgent> rows;
    std::vector<int64_t> failing;
    bool query_fails;
    size_t found;
    size_t sent;
  };
  // The failed query still has a row configured, so its zero for `found` shows that such rows are
  // not counted.
  const std::vector<Case> cases = {
      {"no rows", {}, {}, false, 0, 0},
      {"three rows, one alert failing", {Row(11), Row(12), Row(13)}, {12}, false, 3, 2},
      {"query failed", {Row(1)}, {}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The odd seconds matter: a start reading cut to the minute, like the window, would not match
    // the outcome's `now`.
    clock.Set(UtcAt(2025, 1, 31, 10, 8, 27));
    rows = c.rows;
    failing = c.failing;
    query_err = c.query_fails ? Error::New("context deadline exceeded", ErrorCode::kDeadlineExceeded) : Error();
    reports.clear();
    Run(8, "Second Check");
    ASSERT_EQ(reports.size(), 1u);
    const Report& r = reports[0];
    EXPECT_EQ(r.outcome.now, UtcAt(2025, 1, 31, 10, 8, 27));
    EXPECT_EQ(r.check_type, "Second Check");
    EXPECT_EQ(r.outcome.query_failed, c.query_fails);
    EXPECT_EQ(r.outcome.found, c.found);
    EXPECT_EQ(r.outcome.sent, c.sent);
    // The cases share the fixture's log, so both counts include earlier cases' records; they are
    // equal only if nothing was written after the run returned.
    EXPECT_EQ(r.records_before, log.Messages().size());
  }
}

}  // namespace
}  // namespace bam
