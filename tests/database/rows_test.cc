// Rows into records against the real server, through both the text and the
// prepared protocol, and date-time arguments in the pool's zone.
#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_format.h"
#include "check/bind_agent.h"
#include "check/stuck_agents.h"
#include "database/date_time_text.h"
#include "database/pool.h"
#include "support/named_zone.h"
#include "support/test_database.h"

namespace bam {
namespace {

using testing::JakartaZone;
using testing::TestDatabase;
using testing::UtcZone;

// One field for each kind of target a value can be scanned into. A query may select only some of
// the columns; a field without a column keeps the initial value given here.
struct Probe {
  int64_t Int = 0;
  std::string Text;
  bool Bool = false;
  DateTimeValue When;
};

struct TextRow {
  std::string Text;
};

// The time of day is held as text, so the comparison sees the server's own digits.
struct ResetTimeRow {
  std::string DailyResetAt;
};

}  // namespace

// An explicit specialisation has to stand in a namespace that encloses its template, so the
// unnamed namespace is closed before these and reopened after them. Each entry gives the column
// name, the field name and the member to fill.
template <>
inline const RecordFields<Probe> kRecordFields<Probe> = {
    {"i", "Int", &Probe::Int},
    {"t", "Text", &Probe::Text},
    {"b", "Bool", &Probe::Bool},
    {"w", "When", &Probe::When},
};
template <>
inline const RecordFields<TextRow> kRecordFields<TextRow> = {{"text", "Text", &TextRow::Text}};
template <>
inline const RecordFields<ResetTimeRow> kRecordFields<ResetTimeRow> = {
    {"daily_reset_at", "DailyResetAt", &ResetTimeRow::DailyResetAt}};

namespace {

// A deadline ten seconds after the call, on the monotonic clock. It is called anew for each query
// so that earlier queries don't eat into a later one's time.
MonoTime Soon() { return SystemClock().MonotonicNow() + std::chrono::seconds(10); }

// sys_days counts days in UTC, so the result is the same instant whatever zone a pool uses.
WallTime Utc(int y, unsigned m, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

// TIME() drops the date before DISTINCT applies, so rows on different days with the same time of
// day give one result. ORDER BY sorts by that alias, while the WHERE clause tests the stored
// column, since an alias isn't visible there.
const char* const kResetTimeQuery =
    "SELECT DISTINCT TIME(daily_reset_at) as daily_reset_at FROM bind_agen_acc_serv WHERE daily_reset = 1 "
    "AND aktif = 1 AND daily_reset_at IS NOT NULL AND deleted_at IS NULL ORDER BY daily_reset_at";

// Runs `select` (no arguments) as a text query and, with a dummy argument,
// as a prepared one.
struct BothProtocols {
  // Borrowed, not owned: the pool must outlive this object.
  Pool& pool;
  template <class R>
  void Run(const std::string& select, std::vector<R>* text_rows, Error* text_err, std::vector<R>* prepared_rows,
           Error* prepared_err) {
    *text_err = pool.QueryRows(Soon(), select, {}, text_rows);
    // The argument is not null, so the appended condition holds and the same single row comes
    // back. The appended FROM also means that `select` must not bring a FROM clause of its own.
    // The span borrows `arg`, which lives until the query returns.
    const QueryArgument arg = Utc(2025, 1, 31, 10, 0, 0);
    *prepared_err = pool.QueryRows(Soon(), select + " FROM DUAL WHERE ? IS NOT NULL", std::span(&arg, 1), prepared_rows);
  }
};

TEST(RowsTest, ValuesIntoFieldsThroughBothProtocols) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  const Zone& zone = JakartaZone();
  Pool pool(tdb.Settings(), SystemClock(), zone);
  // `check` is null in the cases that expect an error; the loop moves on before it would be
  // called, as calling an empty std::function throws.
  struct Case {
    std::string select;
    std::function<void(const Probe&)> check;
    std::string error;
  };
  // NULL scans to each field's zero value: 0, empty text, false and no date-time.
  auto is_zero = [](const Probe& p) {
    EXPECT_EQ(p.Int, 0);
    EXPECT_EQ(p.Text, "");
    EXPECT_FALSE(p.Bool);
    EXPECT_FALSE(p.When.has_value());
  };
  // The wanted text is captured by value because the returned lambda outlives this call.
  auto text_is = [](std::string want) { return [want](const Probe& p) { EXPECT_EQ(p.Text, want); }; };
  // The text is compared to the second and the fraction apart from it, as a difference between
  // instants. For 23:59:59.25 that is "23:59:59" and 250 ms. The zone is captured by reference and
  // outlives the cases.
  auto local_is = [&zone](std::string want, std::chrono::microseconds fraction = {}) {
    return [&zone, want, fraction](const Probe& p) {
      ASSERT_TRUE(p.When.has_value());
      EXPECT_EQ(FormatDateTime(*p.When, zone), want);
      EXPECT_EQ(*p.When - std::chrono::floor<std::chrono::seconds>(*p.When), fraction);
    };
  };
  // TIME text keeps the digits declared for its column: .5 gives ".500000" for TIME(6) and ".500"
  // for TIME(3). Column indexes in the errors count from zero, so the second column, b, is index
  // 1. The largest unsigned value is fine as text but out of range as a signed integer.
  const Case cases[] = {
      {"SELECT 42 AS i, 'x' AS t, 1 AS b", [](const Probe& p) { EXPECT_EQ(p.Int, 42); EXPECT_TRUE(p.Bool); }, ""},
      {"SELECT NULL AS i, NULL AS t, NULL AS b, NULL AS w", is_zero, ""},
      {"SELECT -5 AS t", text_is("-5"), ""},
      {"SELECT CAST(18446744073709551615 AS UNSIGNED) AS t", text_is("18446744073709551615"), ""},
      {"SELECT 3.50 AS t", text_is("3.50"), ""},
      {"SELECT CAST('10:00:00' AS TIME) AS t", text_is("10:00:00"), ""},
      {"SELECT CAST('7:05:00' AS TIME) AS t", text_is("07:05:00"), ""},
      {"SELECT CAST('10:00:00.5' AS TIME(6)) AS t", text_is("10:00:00.500000"), ""},
      {"SELECT CAST('10:00:00.5' AS TIME(3)) AS t", text_is("10:00:00.500"), ""},
      {"SELECT CAST('2025-01-31 10:00:00' AS DATETIME) AS w", local_is("2025-01-31 10:00:00"), ""},
      {"SELECT CAST('2025-01-31 23:59:59.25' AS DATETIME(2)) AS w",
       local_is("2025-01-31 23:59:59", std::chrono::milliseconds(250)), ""},
      {"SELECT CAST('2025-01-31' AS DATE) AS w", local_is("2025-01-31 00:00:00"), ""},
      {"SELECT 0 AS b", [](const Probe& p) { EXPECT_FALSE(p.Bool); }, ""},
      {"SELECT 'x' AS t, 2 AS b", nullptr,
       "sql: Scan error on column index 1, name \"b\": couldn't convert 2 into type bool"},
      {"SELECT CAST(18446744073709551615 AS UNSIGNED) AS i", nullptr,
       "sql: Scan error on column index 0, name \"i\": converting 18446744073709551615 to int64: value out of range"},
      {"SELECT 'abc' AS i", nullptr, "sql: Scan error on column index 0, name \"i\": converting \"abc\" to int64: invalid syntax"},
      {"SELECT 'x' AS w", nullptr, "sql: Scan error on column index 0, name \"w\": unsupported conversion from text to date-time"},
      // Unmatched columns are dropped; the field name matches too.
      {"SELECT 1 AS unknown, 9 AS `Int`", [](const Probe& p) { EXPECT_EQ(p.Int, 9); }, ""},
  };
  BothProtocols both{pool};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    // New lists for each case, so a row left by an earlier case can't satisfy the size checks.
    std::vector<Probe> text_rows, prepared_rows;
    Error text_err, prepared_err;
    both.Run(c.select, &text_rows, &text_err, &prepared_rows, &prepared_err);
    // An error-free result has an empty message, so this one comparison covers success and failure
    // alike.
    EXPECT_EQ(text_err.message(), c.error) << "text protocol";
    EXPECT_EQ(prepared_err.message(), c.error) << "prepared";
    // A failed scan must deliver no rows, even where an earlier column of the same row converted,
    // as with 'x' before the 2.
    if (!c.error.empty()) {
      EXPECT_TRUE(text_rows.empty());
      EXPECT_TRUE(prepared_rows.empty());
      continue;
    }
    // Fatal on mismatch, since the first element is read next.
    ASSERT_EQ(text_rows.size(), 1u);
    ASSERT_EQ(prepared_rows.size(), 1u);
    c.check(text_rows[0]);
    c.check(prepared_rows[0]);
  }
  // Scan errors leave the connection in use.
  EXPECT_EQ(pool.OpenConnections(), 1);
}

// Services, accounts and agents, and records around the window
// 2025-01-31 10:00:00 to 10:01:00 in the local zone.
bool InsertStuckAgentFixture(TestDatabase& tdb) {
  // Ids are fixed, so this needs a database without these rows. Records 1 to 3 belong in the
  // result, and each later one misses for a reason of its own. Record 10 has a time of day inside
  // the window but on the day before, so a query comparing times alone would wrongly find it.
  return tdb.Exec(
      "INSERT INTO services VALUES (1, 'Service A'), (2, NULL);"
      "INSERT INTO acc_id VALUES (1, 'snid-1');"
      "INSERT INTO agents VALUES (5, 'Agent Five'), (6, NULL);"
      "INSERT INTO bind_agen_acc_serv (id, service_id, accid_id, agent_id, status, daily_reset, aktif, "
      "daily_reset_at, deleted_at) VALUES "
      "(1, 1, 1, 5, 4, 1, 1, '2025-01-31 10:00:00', NULL),"   // found: at the window start
      "(2, 1, 1, NULL, 8, 1, 1, '2025-01-31 10:00:59', NULL)," // found: no agent
      "(3, 2, 1, 6, 4, 1, 1, '2025-01-31 10:00:30', NULL),"    // found: NULL names
      "(4, 1, 1, 5, 0, 1, 1, '2025-01-31 10:00:10', NULL),"    // status 0
      "(5, 1, 1, 5, 4, 1, 1, '2025-01-31 10:01:00', NULL),"    // at the window end
      "(6, 99, 1, 5, 4, 1, 1, '2025-01-31 10:00:10', NULL),"   // no service row
      "(7, 1, 1, 5, 4, 1, 1, '2025-01-31 10:00:10', '2025-01-01 00:00:00')," // deleted
      "(8, 1, 1, 5, 8, 1, 0, '2025-01-31 10:00:10', NULL),"    // not active
      "(9, 1, 1, 5, 8, 0, 1, '2025-01-31 10:00:10', NULL),"    // no daily reset
      "(10, 1, 1, 5, 4, 1, 1, '2025-01-30 10:00:20', NULL),"   // another day
      "(11, 1, 1, 5, 4, 1, 1, NULL, NULL)");
}

TEST(RowsTest, StuckAgentQueryFillsBindAgents) {
  // The casts give both list elements one pointer type; a braced list can't deduce its type from
  // two different ones.
  for (const Zone* zone : {static_cast<const Zone*>(&UtcZone()), static_cast<const Zone*>(&JakartaZone())}) {
    SCOPED_TRACE(zone == &UtcZone() ? "UTC" : "Asia/Jakarta");
    // A new database for each zone, because the fixture inserts the same ids each time.
    TestDatabase tdb;
    ASSERT_TRUE(tdb.ok());
    ASSERT_TRUE(InsertStuckAgentFixture(tdb));
    Pool pool(tdb.Settings(), SystemClock(), *zone);
    // The window in the zone's digits, as instants.
    const WallTime start = zone->Instant({2025, 1, 31, 10, 0, 0, 0});
    // The window includes its start and excludes its end: record 1 at 10:00:00 is found and record
    // 5 at 10:01:00 is not. In Jakarta the start is the instant 03:00 UTC, which must reach the
    // server as 10:00 again to match the stored digits.
    const QueryArgument window[] = {start, start + std::chrono::minutes(1)};
    std::vector<BindAgent> rows;
    Error err = pool.QueryRows(Soon(), kStuckAgentQuery, window, &rows);
    ASSERT_TRUE(err.ok()) << err.message();
    // The order of the query's rows isn't part of what is checked; sorting by ID makes the indexes
    // below stable.
    std::sort(rows.begin(), rows.end(), [](const BindAgent& a, const BindAgent& b) { return a.ID < b.ID; });
    ASSERT_EQ(rows.size(), 3u);
    const BindAgent& first = rows[0];
    EXPECT_EQ(first.ID, 1);
    EXPECT_EQ(first.ServiceID, 1);
    EXPECT_EQ(first.AccidID, 1);
    // The agent's id is a text field here, so 5 arrives as "5" and a missing agent can be told
    // apart as empty text.
    EXPECT_EQ(first.AgentID, "5");
    EXPECT_EQ(first.Status, 4);
    EXPECT_TRUE(first.DailyReset);
    ASSERT_TRUE(first.DailyResetAt.has_value());
    EXPECT_EQ(FormatDateTime(*first.DailyResetAt, *zone), "2025-01-31 10:00:00");
    // Compares the instant itself, beside the formatted digits above, so reading and formatting
    // are checked separately.
    EXPECT_EQ(*first.DailyResetAt, start);
    EXPECT_EQ(first.ServiceName, "Service A");
    EXPECT_EQ(first.AccidSnid, "snid-1");
    EXPECT_EQ(first.AgentName, "Agent Five");
    // Record 2 has no agent yet is still found, with the id and the name both empty.
    EXPECT_EQ(rows[1].ID, 2);
    EXPECT_EQ(rows[1].AgentID, "");
    EXPECT_EQ(rows[1].AgentName, "");
    EXPECT_EQ(rows[1].Status, 8);
    // Service 2 and agent 6 exist but have NULL names. The record is kept and the names come back
    // empty, unlike record 6, whose service has no row at all.
    EXPECT_EQ(rows[2].ID, 3);
    EXPECT_EQ(rows[2].ServiceName, "");
    EXPECT_EQ(rows[2].AgentName, "");
  }
}

TEST(RowsTest, QueryThatMatchesNothingGivesAnEmptyList) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  Pool pool(tdb.Settings(), SystemClock(), UtcZone());
  const QueryArgument window[] = {Utc(2025, 1, 31, 10, 0, 0), Utc(2025, 1, 31, 10, 1, 0)};
  // Starts with three records so that an empty list afterwards proves the query cleared it. The
  // list of times below starts filled for the same reason.
  std::vector<BindAgent> rows(3);
  ASSERT_TRUE(pool.QueryRows(Soon(), kStuckAgentQuery, window, &rows).ok());
  EXPECT_TRUE(rows.empty());
  std::vector<ResetTimeRow> times(2);
  ASSERT_TRUE(pool.QueryRows(Soon(), kResetTimeQuery, {}, &times).ok());
  EXPECT_TRUE(times.empty());
}

TEST(RowsTest, BooleanColumnHoldingTwoFailsTheQuery) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  ASSERT_TRUE(InsertStuckAgentFixture(tdb));
  // Record 3 is third in id order, so two good rows are read before the bad one.
  ASSERT_TRUE(tdb.Exec("UPDATE bind_agen_acc_serv SET daily_reset = 2 WHERE id = 3"));
  Pool pool(tdb.Settings(), SystemClock(), UtcZone());
  std::vector<BindAgent> rows;
  // Without arguments this is the text protocol; the query with `since` repeats the failure
  // through a prepared statement. The two rows read before the failure must not be left in the
  // list.
  Error err = pool.QueryRows(Soon(), "SELECT id, daily_reset FROM bind_agen_acc_serv ORDER BY id", {}, &rows);
  EXPECT_EQ(err.message(), "sql: Scan error on column index 1, name \"daily_reset\": couldn't convert 2 into type bool");
  EXPECT_TRUE(rows.empty());
  // Early enough to take in every dated record, including the bad one. Record 11, with a NULL
  // time, doesn't match the comparison.
  const QueryArgument since = Utc(2000, 1, 1, 0, 0, 0);
  err = pool.QueryRows(Soon(), "SELECT id, daily_reset FROM bind_agen_acc_serv WHERE daily_reset_at >= ? ORDER BY id",
                       std::span(&since, 1), &rows);
  EXPECT_EQ(err.message(), "sql: Scan error on column index 1, name \"daily_reset\": couldn't convert 2 into type bool");
}

TEST(RowsTest, ResetTimeQueryGivesTimesAsTheServerPrintsThem) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  ASSERT_TRUE(InsertStuckAgentFixture(tdb));
  Pool pool(tdb.Settings(), SystemClock(), UtcZone());
  std::vector<ResetTimeRow> rows;
  ASSERT_TRUE(pool.QueryRows(Soon(), kResetTimeQuery, {}, &rows).ok());
  std::vector<std::string> times;
  for (const ResetTimeRow& r : rows) times.push_back(r.DailyResetAt);
  // Records 4 and 6 share 10:00:10 and give one entry. Record 10 adds 10:00:20, because the day
  // doesn't matter here. Records 7, 8, 9 and 11 are left out as deleted, not active, without a
  // daily reset and without a time.
  EXPECT_EQ(times, (std::vector<std::string>{"10:00:00", "10:00:10", "10:00:20", "10:00:30", "10:00:59", "10:01:00"}));

  // With fractions of a second stored, the column's six digits follow.
  ASSERT_TRUE(tdb.Exec("ALTER TABLE bind_agen_acc_serv MODIFY daily_reset_at DATETIME(6) NULL;"
                       "UPDATE bind_agen_acc_serv SET daily_reset_at = '2025-01-31 10:00:00.5' WHERE id = 1;"
                       "DELETE FROM bind_agen_acc_serv WHERE id > 1"));
  // The list still holds the six earlier times, so a size of one also shows that the results
  // replace them.
  ASSERT_TRUE(pool.QueryRows(Soon(), kResetTimeQuery, {}, &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DailyResetAt, "10:00:00.500000");
}

TEST(RowsTest, DateTimeArgumentsReachTheServerAsLocalText) {
  TestDatabase tdb;
  ASSERT_TRUE(tdb.ok());
  // Both pools use the same database and differ only in zone, so any difference in the text comes
  // from the zone.
  Pool utc(tdb.Settings(), SystemClock(), UtcZone());
  Pool jakarta(tdb.Settings(), SystemClock(), JakartaZone());
  struct Case {
    const char* zone;
    Pool& pool;
    WallTime arg;
    std::string want;
  };
  // 10:00 UTC is 17:00 in Jakarta. Midnight in the pool's zone is sent as a bare date: 17:00 UTC
  // on the 30th is 00:00 on the 31st in Jakarta. A fraction loses its trailing zeros, so 250 ms
  // becomes ".25".
  const Case cases[] = {
      {"UTC", utc, Utc(2025, 1, 31, 10, 0, 0), "2025-01-31 10:00:00"},
      {"Asia/Jakarta", jakarta, Utc(2025, 1, 31, 10, 0, 0), "2025-01-31 17:00:00"},
      {"UTC", utc, Utc(2025, 1, 31, 0, 0, 0), "2025-01-31"},
      {"Asia/Jakarta", jakarta, Utc(2025, 1, 30, 17, 0, 0), "2025-01-31"},
      {"UTC", utc, Utc(2025, 1, 31, 10, 0, 0) + std::chrono::milliseconds(250), "2025-01-31 10:00:00.25"},
  };
  for (const Case& c : cases) {
    Pool& pool = c.pool;
    std::vector<TextRow> rows;
    const QueryArgument arg = c.arg;
    // The cast to CHAR returns the argument as the server received it. Comparing with a date-time
    // column would hide the difference between a bare date and one with a time.
    Error err = pool.QueryRows(Soon(), "SELECT CAST(? AS CHAR) AS text", std::span(&arg, 1), &rows);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Text, c.want) << c.zone;
  }
}

}  // namespace
}  // namespace bam
