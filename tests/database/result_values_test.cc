// Result values as Connector/C hands them over, into ColumnValues, without
// a server: text-protocol values by column type, and a prepared statement's
// row buffers filled as a fetch fills them.
#include "database/result_values.h"

#include <cstring>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/named_zone.h"

namespace bam {
namespace {

// Value initialisation zeroes every member not set here. The name points at a string literal, so
// copies of the struct can keep the pointer; the cast is there because Connector/C declares the
// member as a plain char pointer.
MYSQL_FIELD Field(enum_field_types type, unsigned flags = 0, unsigned long max_length = 0, unsigned decimals = 0) {
  MYSQL_FIELD f{};
  f.name = const_cast<char*>("col");
  f.name_length = 3;
  f.type = type;
  f.flags = flags;
  f.max_length = max_length;
  f.decimals = decimals;
  return f;
}

// A value in a form that shows every part a comparison needs.
std::string Show(const ColumnValue& v) {
  // The switch has no default, so a kind outside the cases falls through to the "?" below and
  // can't be mistaken for a real value.
  switch (v.kind) {
    case ColumnValue::Kind::kNull:
      return "NULL";
    case ColumnValue::Kind::kInteger:
      return "int " + std::to_string(v.integer);
    case ColumnValue::Kind::kUnsigned:
      return "uint " + std::to_string(v.unsigned_integer);
    case ColumnValue::Kind::kText:
      return "text " + std::string(v.text);
    case ColumnValue::Kind::kDateTime:
      // Digits are printed without padding, so 10:00:45 reads 10:0:45, and the part after the dot
      // is a count of microseconds: 7 means .000007. The number after @ drops fractions of a
      // second, so a fraction shows in the digits alone.
      return fmt::format("date {}-{}-{} {}:{}:{}.{} @{}", v.digits.year, v.digits.month, v.digits.day, v.digits.hour,
                         v.digits.minute, v.digits.second, v.digits.microsecond,
                         std::chrono::duration_cast<std::chrono::seconds>(v.date_time.time_since_epoch()).count());
  }
  return "?";
}

// One column and one raw value, with the text expected from either outcome: Show's form of the
// value, or the error message.
struct TextCase {
  const char* name;
  MYSQL_FIELD field;
  const char* data;  // null: NULL
  std::string shown;  // or the error
};

TEST(TextValueTest, TypedByTheColumn) {
  // The integers sit at the ends of their types: -2^63 signed and 2^64 - 1 unsigned. In UTC,
  // 2025-01-31 00:00:00 is 1738281600, and adding 36000 + 45 seconds for 10:00:45 gives
  // 1738317645. A zero date becomes NULL, not an error.
  const TextCase cases[] = {
      {"null", Field(MYSQL_TYPE_LONG), nullptr, "NULL"},
      {"signed", Field(MYSQL_TYPE_LONGLONG), "-9223372036854775808", "int -9223372036854775808"},
      {"unsigned", Field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG), "18446744073709551615", "uint 18446744073709551615"},
      {"year", Field(MYSQL_TYPE_YEAR, UNSIGNED_FLAG), "2025", "uint 2025"},
      {"malformed integer", Field(MYSQL_TYPE_TINY), "4\n", "malformed integer \"4\\n\""},
      {"datetime", Field(MYSQL_TYPE_DATETIME), "2025-01-31 10:00:45.5", "date 2025-1-31 10:0:45.500000 @1738317645"},
      {"date", Field(MYSQL_TYPE_DATE), "2025-01-31", "date 2025-1-31 0:0:0.0 @1738281600"},
      {"zero date", Field(MYSQL_TYPE_TIMESTAMP), "0000-00-00 00:00:00", "NULL"},
      {"malformed date", Field(MYSQL_TYPE_DATETIME), "2025-01-31\x1b", "malformed date-time \"2025-01-31\\x1b\""},
      {"time stays text", Field(MYSQL_TYPE_TIME), "-838:59:59", "text -838:59:59"},
      {"text", Field(MYSQL_TYPE_VAR_STRING), "Payments \xE2\x9C\x93", "text Payments \xE2\x9C\x93"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnValue value;
    // The length is passed beside the pointer. A NULL value has no string to measure, and strlen
    // on a null pointer is undefined, so it gets length 0.
    const Error err = TextValue(c.field, c.data, c.data ? std::strlen(c.data) : 0, testing::UtcZone(), &value);
    // An error's message takes precedence over the value, so a case that should convert but fails
    // prints its message in the mismatch.
    EXPECT_EQ(err ? err.message() : Show(value), c.shown);
  }
}

TEST(TextValueTest, DateTimesAreReadingsOfTheZone) {
  ColumnValue value;
  // The 19 is the length of the literal. Jakarta is seven hours ahead of UTC, so 17:00 there is
  // 10:00 UTC: 1738281600 + 36000 = 1738317600. The digits stay at 17:00 while the instant moves.
  ASSERT_TRUE(TextValue(Field(MYSQL_TYPE_DATETIME), "2025-01-31 17:00:00", 19, testing::JakartaZone(), &value).ok());
  EXPECT_EQ(Show(value), "date 2025-1-31 17:0:0.0 @1738317600");
}

TEST(PreparedRowTest, BuffersByTypeAndValuesAfterAFetch) {
  // The TIME column has 3 decimals, which later sets the digits of its text. The two text columns
  // are alike so that one can hold a value and the other NULL.
  const MYSQL_FIELD fields[] = {
      Field(MYSQL_TYPE_LONG),
      Field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG),
      Field(MYSQL_TYPE_DATETIME),
      Field(MYSQL_TYPE_TIME, 0, 0, 3),
      Field(MYSQL_TYPE_VAR_STRING, 0, 4),
      Field(MYSQL_TYPE_VAR_STRING, 0, 4),
  };
  PreparedRow row(fields, 6);
  MYSQL_BIND* b = row.binds();
  // A 32-bit column is bound as a 64-bit integer. The int64_t writes below depend on that width.
  EXPECT_EQ(b[0].buffer_type, MYSQL_TYPE_LONGLONG);
  EXPECT_TRUE(b[1].is_unsigned);
  EXPECT_EQ(b[2].buffer_type, MYSQL_TYPE_DATETIME);
  EXPECT_EQ(b[3].buffer_type, MYSQL_TYPE_TIME);
  // Fatal on mismatch, because the copy further down writes four bytes into this buffer.
  ASSERT_EQ(b[4].buffer_type, MYSQL_TYPE_STRING);
  EXPECT_EQ(b[4].buffer_length, 4u);

  // What a fetch leaves in the buffers.
  *static_cast<int64_t*>(b[0].buffer) = -4;
  *static_cast<int64_t*>(b[1].buffer) = -1;  // the bits of 2^64 - 1
  auto* when = static_cast<MYSQL_TIME*>(b[2].buffer);
  *when = MYSQL_TIME{};
  // The minute is left unset and reads as 0 from the cleared struct. second_part counts
  // microseconds, so 7 shows as ".7" in Show's form.
  when->year = 2025, when->month = 1, when->day = 31, when->hour = 10, when->second = 45, when->second_part = 7;
  auto* time = static_cast<MYSQL_TIME*>(b[3].buffer);
  *time = MYSQL_TIME{};
  // Days fold into the hours: 1 day and 2 hours give 26, and the sign leads the whole value. The
  // column's 3 decimals cut 500000 microseconds to ".500", hence "-26:03:04.500".
  time->neg = 1, time->day = 1, time->hour = 2, time->minute = 3, time->second = 4, time->second_part = 500000;
  // No terminator is written, so the value's end can come only from the length set next.
  std::memcpy(b[4].buffer, "abcd", 4);
  *b[4].length = 4;
  *b[5].is_null = 1;

  // The edge case: 4 bytes in a 4-byte buffer fit exactly and don't count as truncated.
  EXPECT_FALSE(row.Truncated(4));
  const std::string expected[] = {"int -4", "uint 18446744073709551615", "date 2025-1-31 10:0:45.7 @1738317645",
                                  "text -26:03:04.500", "text abcd", "NULL"};
  for (unsigned i = 0; i < 6; ++i) {
    ColumnValue value;
    row.Value(i, testing::UtcZone(), &value);
    EXPECT_EQ(Show(value), expected[i]) << i;
  }
}

TEST(PreparedRowTest, TextLongerThanItsBufferGrows) {
  // The max_length of 2 gives a buffer that is too small on purpose.
  const MYSQL_FIELD fields[] = {Field(MYSQL_TYPE_BLOB, 0, 2)};
  PreparedRow row(fields, 1);
  *row.binds()[0].length = 10;  // the fetch found 10 bytes for a 2-byte buffer
  ASSERT_TRUE(row.Truncated(0));
  // Grow sizes the buffer from the length the fetch reported. The full value is then written again
  // from its first byte, as fetching the column anew would do, so nothing here relies on the old
  // two bytes surviving.
  MYSQL_BIND* grown = row.Grow(0);
  ASSERT_EQ(grown->buffer_length, 10u);
  std::memcpy(grown->buffer, "0123456789", 10);
  // The reported length is still 10, but it now equals the buffer length.
  EXPECT_FALSE(row.Truncated(0));
  ColumnValue value;
  row.Value(0, testing::UtcZone(), &value);
  EXPECT_EQ(Show(value), "text 0123456789");
}

}  // namespace
}  // namespace bam
