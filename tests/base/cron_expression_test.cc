/*
 * Drives CronExpression through two tables, one of expressions that Parse must refuse and one of
 * instants that Next must find. Each row becomes a test of its own, and the row's expression
 * appears in the failure output. The refusals compare the exact message and then use the target
 * again, to show that a failed Parse left it alone. The searches give a starting instant in UTC
 * and the first match after it, or nothing where the calendar has no such day.
 */
#include "base/cron_expression.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/time_format.h"
#include "support/manual_clock.h"

namespace bam {
namespace {

using testing::UtcAt;

struct ParseErrorCase {
  std::string expression;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the quoted expression for a
// failing row instead of the struct's raw bytes.
void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << '"' << c.expression << '"'; }

class CronParseErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(CronParseErrorTest, RejectsWithMessage) {
  // A valid schedule goes in first so that damage would show: `parsed` starts as a copy of 10:04
  // daily, and after the failed Parse it must still answer 10:04 when asked from 09:00.
  CronExpression untouched;
  ASSERT_TRUE(CronExpression::Parse("4 10 * * *", &untouched).ok());
  CronExpression parsed = untouched;
  const Error err = CronExpression::Parse(GetParam().expression, &parsed);
  ASSERT_FALSE(err.ok()) << GetParam().expression;
  EXPECT_EQ(err.message(), GetParam().message);
  EXPECT_TRUE(err.Is(ErrorCode::kInvalidArgument));
  // The target keeps its old schedule.
  EXPECT_EQ(parsed.Next(UtcAt(2025, 1, 31, 9, 0, 0)), UtcAt(2025, 1, 31, 10, 4, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, CronParseErrorTest,
    ::testing::Values(
        ParseErrorCase{"", "empty spec string"},
        ParseErrorCase{"   ", "empty spec string"},
        ParseErrorCase{"4 10 * *", "expected exactly 5 fields, found 4: [4 10 * *]"},
        ParseErrorCase{"0 4 10 * * *", "expected exactly 5 fields, found 6: [0 4 10 * * *]"},
        ParseErrorCase{"x 10 * * *", "failed to parse int from x: invalid syntax"},
        ParseErrorCase{"4 10 * * mon", "failed to parse int from mon: invalid syntax"},
        ParseErrorCase{"-1 10 * * *", "failed to parse int from : invalid syntax"},
        ParseErrorCase{"1,,2 10 * * *", "failed to parse int from : invalid syntax"},
        ParseErrorCase{"+4 10 * * *", "failed to parse int from +4: invalid syntax"},
        ParseErrorCase{"4 1234567890 * * *", "failed to parse int from 1234567890: value out of range"},
        ParseErrorCase{"60 10 * * *", "end of range (60) above maximum (59): 60"},
        ParseErrorCase{"4 24 * * *", "end of range (24) above maximum (23): 24"},
        ParseErrorCase{"4 10 0 * *", "beginning of range (0) below minimum (1): 0"},
        ParseErrorCase{"4 10 32 * *", "end of range (32) above maximum (31): 32"},
        ParseErrorCase{"4 10 * 13 *", "end of range (13) above maximum (12): 13"},
        ParseErrorCase{"4 10 * 0 *", "beginning of range (0) below minimum (1): 0"},
        ParseErrorCase{"4 10 * * 8", "end of range (8) above maximum (7): 8"},
        ParseErrorCase{"40-20 * * * *", "beginning of range (40) beyond end of range (20): 40-20"},
        ParseErrorCase{"1-2-3 * * * *", "too many hyphens: 1-2-3"},
        ParseErrorCase{"*/5/2 * * * *", "too many slashes: */5/2"},
        ParseErrorCase{"*/0 * * * *", "step of range should be a positive number: */0"},
        ParseErrorCase{"*/x * * * *", "failed to parse int from x: invalid syntax"},
        ParseErrorCase{"4 */ * * *", "failed to parse int from : invalid syntax"},
        ParseErrorCase{"4 10 * * 1-9", "end of range (9) above maximum (7): 1-9"}));

// An empty `next` means that no instant ever matches, so the search has to give up by itself
// instead of running on.
struct NextCase {
  std::string expression;
  WallTime after;
  std::optional<WallTime> next;
};

void PrintTo(const NextCase& c, std::ostream* os) {
  *os << '"' << c.expression << "\" after " << FormatDateTimeUtc(c.after);
}

class CronNextTest : public ::testing::TestWithParam<NextCase> {};

// The match must lie after the given instant, not at it: from 10:03:59.999 the job at 10:04 is
// still ahead, while from 10:04:00 or 10:04:00.300 the answer is the next day.
TEST_P(CronNextTest, FirstMatchStrictlyAfter) {
  CronExpression parsed;
  ASSERT_TRUE(CronExpression::Parse(GetParam().expression, &parsed).ok()) << GetParam().expression;
  const std::optional<WallTime> next = parsed.Next(GetParam().after);
  // Both sides must agree on whether there is a match before either is dereferenced; past the
  // early return, both hold a value.
  ASSERT_EQ(next.has_value(), GetParam().next.has_value()) << GetParam().expression;
  if (!next) return;
  // The text comparison makes a failure readable; the exact one after it also catches a stray
  // fraction of a second.
  EXPECT_EQ(FormatDateTimeUtc(*next), FormatDateTimeUtc(*GetParam().next)) << GetParam().expression;
  EXPECT_EQ(*next, *GetParam().next) << "not at second 0: " << GetParam().expression;
}

using std::chrono::milliseconds;

// A step counts from the start of its range: "10-40/15" gives minutes 10, 25 and 40, so 10:26
// leads to 10:40, and 10:40 to 11:10. A single number with a step runs to the end of the field, so
// "50/5" gives 50 and 55, and 10:56 leads to 11:50. The row from March 2096 sets how far a search
// must reach: 2100 is no leap year, so the next 29 February is in 2104, almost eight years on.
INSTANTIATE_TEST_SUITE_P(
    Table, CronNextTest,
    ::testing::Values(
        // Daily checks as the schedule builds them.
        NextCase{"4 10 * * *", UtcAt(2025, 1, 31, 10, 0, 0), UtcAt(2025, 1, 31, 10, 4, 0)},
        NextCase{"4 10 * * *", UtcAt(2025, 1, 31, 10, 3, 59, milliseconds(999)), UtcAt(2025, 1, 31, 10, 4, 0)},
        NextCase{"4 10 * * *", UtcAt(2025, 1, 31, 10, 4, 0), UtcAt(2025, 2, 1, 10, 4, 0)},
        NextCase{"4 10 * * *", UtcAt(2025, 1, 31, 10, 4, 0, milliseconds(300)), UtcAt(2025, 2, 1, 10, 4, 0)},
        NextCase{"8 10 * * *", UtcAt(2025, 1, 31, 10, 5, 0), UtcAt(2025, 1, 31, 10, 8, 0)},
        NextCase{"0 0 * * *", UtcAt(2025, 1, 31, 23, 56, 0), UtcAt(2025, 2, 1, 0, 0, 0)},
        NextCase{"4 0 * * *", UtcAt(2025, 12, 31, 23, 56, 0), UtcAt(2026, 1, 1, 0, 4, 0)},
        NextCase{"0 0 * * *", UtcAt(2024, 2, 28, 12, 0, 0), UtcAt(2024, 2, 29, 0, 0, 0)},
        // Lists, ranges and steps.
        NextCase{"* * * * *", UtcAt(2025, 1, 31, 10, 4, 59, milliseconds(1)), UtcAt(2025, 1, 31, 10, 5, 0)},
        NextCase{"*/15 * * * *", UtcAt(2025, 1, 31, 10, 46, 0), UtcAt(2025, 1, 31, 11, 0, 0)},
        NextCase{"10-40/15 * * * *", UtcAt(2025, 1, 31, 10, 26, 0), UtcAt(2025, 1, 31, 10, 40, 0)},
        NextCase{"10-40/15 * * * *", UtcAt(2025, 1, 31, 10, 40, 0), UtcAt(2025, 1, 31, 11, 10, 0)},
        NextCase{"50/5 * * * *", UtcAt(2025, 1, 31, 10, 56, 0), UtcAt(2025, 1, 31, 11, 50, 0)},
        NextCase{"0,30 8-9 * * *", UtcAt(2025, 1, 31, 9, 30, 0), UtcAt(2025, 2, 1, 8, 0, 0)},
        NextCase{"59 23 31 12 *", UtcAt(2025, 12, 31, 23, 59, 0), UtcAt(2026, 12, 31, 23, 59, 0)},
        NextCase{"0 12 * 3 *", UtcAt(2025, 1, 31, 0, 0, 0), UtcAt(2025, 3, 1, 12, 0, 0)},
        // Days of the week: 2025-01-31 is a Friday; 0 and 7 are Sunday.
        NextCase{"0 12 * * 1", UtcAt(2025, 1, 31, 0, 0, 0), UtcAt(2025, 2, 3, 12, 0, 0)},
        NextCase{"0 12 * * 7", UtcAt(2025, 1, 31, 0, 0, 0), UtcAt(2025, 2, 2, 12, 0, 0)},
        NextCase{"0 12 * * 0", UtcAt(2025, 1, 31, 0, 0, 0), UtcAt(2025, 2, 2, 12, 0, 0)},
        NextCase{"0 12 * * 6-7", UtcAt(2025, 2, 1, 13, 0, 0), UtcAt(2025, 2, 2, 12, 0, 0)},
        // Both day fields restricted: either may match (the 13th, or a Friday).
        NextCase{"0 0 13 * 5", UtcAt(2025, 2, 1, 0, 0, 0), UtcAt(2025, 2, 7, 0, 0, 0)},
        NextCase{"0 0 13 * 5", UtcAt(2025, 2, 8, 0, 0, 0), UtcAt(2025, 2, 13, 0, 0, 0)},
        // Only one restricted: the "*" of the other does not widen it to every day.
        NextCase{"0 0 13 * *", UtcAt(2025, 2, 1, 0, 0, 0), UtcAt(2025, 2, 13, 0, 0, 0)},
        NextCase{"0 0 29 2 *", UtcAt(2025, 1, 31, 0, 0, 0), UtcAt(2028, 2, 29, 0, 0, 0)},
        NextCase{"0 0 29 2 *", UtcAt(2096, 3, 1, 0, 0, 0), UtcAt(2104, 2, 29, 0, 0, 0)},
        // Never matches.
        NextCase{"0 0 30 2 *", UtcAt(2025, 1, 31, 0, 0, 0), std::nullopt},
        NextCase{"0 0 31 4,6,9,11 *", UtcAt(2025, 1, 31, 0, 0, 0), std::nullopt}));

}  // namespace
}  // namespace bam
