// Result values into record fields: the conversion rules and the scan error.
#include "database/scan.h"

#include <gtest/gtest.h>

#include "database/date_time_text.h"

namespace bam {
namespace {

// The initial values are what a record keeps for fields that no column fills.
struct Sample {
  int64_t Count = 0;
  std::string Label;
  bool Flag = false;
  DateTimeValue When;
};

}  // namespace

// Column and field names differ, if only by case in "label" and "Label", so a test can tell which
// of the two a column matched.
template <>
inline const RecordFields<Sample> kRecordFields<Sample> = {
    {"count_col", "Count", &Sample::Count},
    {"label", "Label", &Sample::Label},
    {"flag", "Flag", &Sample::Flag},
    {"when_at", "When", &Sample::When},
};

namespace {

// Relies on a default ColumnValue being of the NULL kind.
ColumnValue Null() { return {}; }
// These builders fill ColumnValue by position: kind, signed, unsigned, text, digits, instant.
// Reordering its members would break them.
ColumnValue Int(int64_t v) { return {ColumnValue::Kind::kInteger, v, 0, {}, {}, {}}; }
ColumnValue Unsigned(uint64_t v) { return {ColumnValue::Kind::kUnsigned, 0, v, {}, {}, {}}; }
// The view carries its own length, so text with a zero byte inside passes through whole.
ColumnValue Text(std::string_view v) { return {ColumnValue::Kind::kText, 0, 0, v, {}, {}}; }

const WallTime kInstant = std::chrono::sys_days(std::chrono::year(2025) / 1 / 31) + std::chrono::hours(10);

// A stored date-time as the connection hands it over: its digits, and their
// instant in the connection's zone (here UTC unless given).
ColumnValue Date(WallTime t, WallDigits digits = {2025, 1, 31, 10, 0, 0, 0}) {
  // Digits and instant are set independently and needn't agree, which lets a case show which of
  // the two a conversion uses.
  return {ColumnValue::Kind::kDateTime, 0, 0, {}, digits, t};
}

TEST(ScanTest, IntegerField) {
  struct Case {
    ColumnValue value;
    int64_t want;
    std::string error;
  };
  // 2^63 - 1 is the largest unsigned value that fits, and 2^64 - 1 is out of range. Text has two
  // failures: "12a" is a syntax error, while twenty nines are proper digits beyond the range.
  // Empty text is an error, unlike NULL, which gives 0.
  const Case cases[] = {
      {Null(), 0, ""},
      {Int(-42), -42, ""},
      {Unsigned(9223372036854775807ULL), 9223372036854775807LL, ""},
      {Unsigned(18446744073709551615ULL), 0, "converting 18446744073709551615 to int64: value out of range"},
      {Text("123"), 123, ""},
      {Text("-7"), -7, ""},
      {Text("12a"), 0, "converting \"12a\" to int64: invalid syntax"},
      {Text(""), 0, "converting \"\" to int64: invalid syntax"},
      {Text("99999999999999999999"), 0, "converting \"99999999999999999999\" to int64: value out of range"},
      {Date(kInstant), 0, "unsupported conversion from date-time to int64"},
  };
  for (const Case& c : cases) {
    // 99 is no case's expected value, so a scan that succeeds without writing the field is caught,
    // above all for NULL.
    int64_t field = 99;
    Error err = Scan(c.value, &field);
    EXPECT_EQ(err.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(field, c.want);
    }
  }
}

TEST(ScanTest, TextField) {
  struct Case {
    ColumnValue value;
    std::string want;
  };
  // Midnight keeps its "00:00:00" here, and 250000 microseconds shorten to ".25". The last two
  // cases have digits that don't match kInstant, so a conversion working from the instant would
  // print the wrong text.
  const Case cases[] = {
      {Null(), ""},
      {Int(-42), "-42"},
      {Int(17), "17"},
      {Unsigned(18446744073709551615ULL), "18446744073709551615"},
      {Text("10:00:00.500000"), "10:00:00.500000"},
      {Text(std::string_view("a\0b", 3)), std::string("a\0b", 3)},
      // A date-time gives its stored digits, whatever its instant.
      {Date(kInstant), "2025-01-31 10:00:00"},
      {Date(kInstant, {2025, 1, 31, 0, 0, 0, 0}), "2025-01-31 00:00:00"},
      {Date(kInstant, {2025, 3, 30, 2, 30, 0, 250000}), "2025-03-30 02:30:00.25"},
  };
  for (const Case& c : cases) {
    // Old text must be replaced, also by NULL, which leaves the field empty.
    std::string field = "old";
    ASSERT_TRUE(Scan(c.value, &field).ok());
    EXPECT_EQ(field, c.want);
  }
}

TEST(ScanTest, BooleanFieldTakesOnlyZeroAndOne) {
  struct Case {
    ColumnValue value;
    bool want;
    std::string error;
  };
  // Signed, unsigned and text forms of 1 are all accepted. In the error, text that doesn't convert
  // is quoted and a number is not.
  const Case cases[] = {
      {Null(), false, ""},
      {Int(0), false, ""},
      {Int(1), true, ""},
      {Unsigned(1), true, ""},
      {Text("1"), true, ""},
      {Int(2), false, "couldn't convert 2 into type bool"},
      {Int(-1), false, "couldn't convert -1 into type bool"},
      {Text("yes"), false, "couldn't convert \"yes\" into type bool"},
      {Date(kInstant), false, "unsupported conversion from date-time to bool"},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a scan that writes nothing fails the check.
    bool field = !c.want;
    Error err = Scan(c.value, &field);
    EXPECT_EQ(err.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(field, c.want);
    }
  }
}

TEST(ScanTest, DateTimeField) {
  // Starts with a value so that NULL has to clear it.
  DateTimeValue field = kInstant;
  ASSERT_TRUE(Scan(Null(), &field).ok());
  EXPECT_FALSE(field.has_value());
  ASSERT_TRUE(Scan(Date(kInstant), &field).ok());
  EXPECT_EQ(field, kInstant);
  // Text is refused even when it is a well-formed date-time: only a value of the date-time kind
  // fills this field.
  EXPECT_EQ(Scan(Text("2025-01-31 10:00:00"), &field).message(), "unsupported conversion from text to date-time");
  EXPECT_EQ(Scan(Int(5), &field).message(), "unsupported conversion from integer to date-time");
}

TEST(ScanTest, ScanErrorNamesColumnIndexAndQuotedLabel) {
  Error cause = Error::New("couldn't convert 2 into type bool", ErrorCode::kInvalidArgument);
  Error err = ScanError(5, "daily_reset", cause);
  EXPECT_EQ(err.message(), "sql: Scan error on column index 5, name \"daily_reset\": couldn't convert 2 into type bool");
  // The wrapped error stays reachable, with its message free of the column prefix.
  EXPECT_EQ(err.Cause().message(), cause.message());
  // Labels are quoted with escapes: a quote becomes \" and, in the next check, a newline becomes
  // \n and an escape byte \x1b. A label can't break the message's line or end its quotes early.
  EXPECT_EQ(ScanError(0, "a\"b", cause).message(),
            "sql: Scan error on column index 0, name \"a\\\"b\": couldn't convert 2 into type bool");
  EXPECT_EQ(ScanError(1, "a\nb\x1b", cause).message(),
            "sql: Scan error on column index 1, name \"a\\nb\\x1b\": couldn't convert 2 into type bool");
}

TEST(RecordReaderTest, MatchesByColumnNameThenFieldNameAndDropsTheRest) {
  std::vector<Sample> rows;
  RecordReader<Sample> reader(&rows);
  // "Label" matches no column name but the field name; "COUNT_COL" matches
  // nothing (case matters); "extra" is dropped.
  const std::vector<std::string> labels = {"extra", "Label", "COUNT_COL", "flag", "count_col"};
  // Columns comes before Row because it settles which field each position fills; Row gets values
  // without names.
  ASSERT_TRUE(reader.Columns(labels).ok());
  // Values pair with labels by position: "hello" goes to Label, the 5 under COUNT_COL is dropped,
  // and the 9 under count_col becomes Count.
  const ColumnValue row[] = {Text("ignored"), Text("hello"), Int(5), Int(1), Int(9)};
  ASSERT_TRUE(reader.Row(row).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Label, "hello");
  EXPECT_EQ(rows[0].Count, 9);
  EXPECT_TRUE(rows[0].Flag);
  // No column matched this field, so it keeps its initial empty state.
  EXPECT_FALSE(rows[0].When.has_value());
}

TEST(RecordReaderTest, ValueThatDoesNotFitFailsWithItsColumn) {
  std::vector<Sample> rows;
  RecordReader<Sample> reader(&rows);
  const std::vector<std::string> labels = {"label", "flag"};
  ASSERT_TRUE(reader.Columns(labels).ok());
  // The label converts before the flag fails, so a half-filled record exists at that point.
  const ColumnValue row[] = {Text("x"), Int(2)};
  EXPECT_EQ(reader.Row(row).message(), "sql: Scan error on column index 1, name \"flag\": couldn't convert 2 into type bool");
  // A row counts only when all its values fit; the partly filled record must not show up in the
  // caller's list.
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace bam
