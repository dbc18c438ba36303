/*
 * Runs ParseTimeOfDay over two tables of texts, one it must read and one it must refuse. Accepted
 * texts are compared by hour, minute and second; refused ones by the exact message and the error
 * code, and the target must keep its old value. Discovery puts these messages into its warnings,
 * so a change of wording here also shows up in the log.
 */
#include "schedule/time_of_day.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace bam {
namespace {

struct AcceptCase {
  std::string text;
  int hour, minute, second;
};

// The quotes make blanks at either end, and the empty text, visible in a failure report.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class TimeOfDayAcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(TimeOfDayAcceptTest, Reads) {
  TimeOfDay t;
  const Error err = ParseTimeOfDay(GetParam().text, &t);
  // Fatal, because the fields mean nothing after a failed parse; the parser's message is printed
  // to say why.
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(t.hour, GetParam().hour);
  EXPECT_EQ(t.minute, GetParam().minute);
  EXPECT_EQ(t.second, GetParam().second);
}

// An hour may have one digit. A fraction may follow a point or a comma and have any of the lengths
// tried here, up to 13 digits; it is cut off and not rounded, so 10:00:45.999999 stays at second
// 45.
INSTANTIATE_TEST_SUITE_P(Accepted, TimeOfDayAcceptTest,
                         ::testing::Values(AcceptCase{"10:00:00", 10, 0, 0}, AcceptCase{"00:00:00", 0, 0, 0},
                                           AcceptCase{"23:59:59", 23, 59, 59}, AcceptCase{"08:30:00", 8, 30, 0},
                                           AcceptCase{"7:05:00", 7, 5, 0}, AcceptCase{"0:00:09", 0, 0, 9},
                                           AcceptCase{"10:00:00.500000", 10, 0, 0},
                                           AcceptCase{"10:00:45.999999", 10, 0, 45},
                                           AcceptCase{"10:00:00,5", 10, 0, 0},
                                           AcceptCase{"23:56:00.1234567890123", 23, 56, 0}));

struct RejectCase {
  std::string text;
  std::string message;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class TimeOfDayRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(TimeOfDayRejectTest, RejectsAndLeavesTheTarget) {
  // Three different values, none of them zero, so a cleared target or a field written before the
  // error was found would be noticed.
  TimeOfDay t{1, 2, 3};
  const Error err = ParseTimeOfDay(GetParam().text, &t);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), GetParam().message);
  EXPECT_TRUE(err.Is(ErrorCode::kInvalidArgument));
  EXPECT_EQ(t.hour, 1);
  EXPECT_EQ(t.minute, 2);
  EXPECT_EQ(t.second, 3);
}

// The number of digits is judged before the range: 99 has two digits and is out of range, while
// 100 is refused for its length. The text is read from left to right and the first fault decides
// the message, so a full date-time already fails at the hour, on the four digits of its year.
// Blanks are not trimmed at either end.
INSTANTIATE_TEST_SUITE_P(
    Rejected, TimeOfDayRejectTest,
    ::testing::Values(RejectCase{"", "expected an hour of one or two digits"},
                      RejectCase{"24:00:00", "hour out of range"},
                      RejectCase{"99:00:00", "hour out of range"},
                      RejectCase{"100:00:00", "expected an hour of one or two digits"},
                      RejectCase{"10:60:00", "minute out of range"},
                      RejectCase{"10:00:60", "second out of range"},
                      RejectCase{"10:5:00", "expected a minute of two digits"},
                      RejectCase{"10:005:00", "expected a minute of two digits"},
                      RejectCase{"10:05:0", "expected a second of two digits"},
                      RejectCase{"10:05:000", "expected a second of two digits"},
                      RejectCase{" 10:00:00", "expected an hour of one or two digits"},
                      RejectCase{"10:00:00 ", "extra text after the seconds"},
                      RejectCase{"10:00:00Z", "extra text after the seconds"},
                      RejectCase{"10:00:00.", "expected digits after the decimal mark"},
                      RejectCase{"10:00:00.5.", "extra text after the seconds"},
                      RejectCase{"10:00", "expected ':' after the minute"},
                      RejectCase{"10", "expected ':' after the hour"},
                      RejectCase{"10-00-00", "expected ':' after the hour"},
                      RejectCase{"-01:00:00", "expected an hour of one or two digits"},
                      RejectCase{"2025-01-31 10:00:00", "expected an hour of one or two digits"}));

}  // namespace
}  // namespace bam
