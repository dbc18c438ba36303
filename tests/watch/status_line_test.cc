/*
 * Pins the exact wording of the one-line status built by StartupStatus() and CheckStatus(). The
 * tests pass in a check outcome, an optional heartbeat result and an optional next check time,
 * then compare the whole returned string. An absent optional drops its part of the line, along
 * with the separator before it.
 */
#include "watch/status_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/manual_clock.h"

namespace bam {
namespace {

using testing::UtcAt;

TEST(StatusLineTest, AfterStartUp) {
  EXPECT_EQ(StartupStatus(4, UtcAt(2025, 1, 31, 10, 4, 0)), "4 checks a day; next check 10:04 UTC");
  EXPECT_EQ(StartupStatus(2, UtcAt(2025, 2, 1, 0, 0, 0)), "2 checks a day; next check 00:00 UTC");
  // With no next time the text changes altogether instead of reporting 0 checks a day.
  EXPECT_EQ(StartupStatus(0, std::nullopt), "no reset times; restart to pick up new ones");
}

TEST(StatusLineTest, AfterACheck) {
  struct Case {
    // The inner braces fill start time, check type, query failure, found and sent, in that order;
    // the status shows the last two swapped, so 3, 2 reads as 2/3 alerts sent.
    CheckOutcome outcome;
    std::optional<WallTime> next;
    std::string status;
  };
  const WallTime next = UtcAt(2025, 1, 31, 10, 8, 0);
  const std::vector<Case> cases = {
      {{UtcAt(2025, 1, 31, 10, 4, 0), "First Check", false, 3, 2},
       next,
       "last check 10:04 UTC (First Check): 3 stuck, 2/3 alerts sent; next check 10:08 UTC"},
      // The start minute, not the second, and any check type.
      {{UtcAt(2025, 1, 31, 23, 59, 59), "Second Check", false, 0, 0},
       UtcAt(2025, 2, 1, 0, 3, 0),
       "last check 23:59 UTC (Second Check): 0 stuck, 0/0 alerts sent; next check 00:03 UTC"},
      {{UtcAt(2025, 1, 31, 10, 4, 1), "First Check", true, 0, 0},
       next,
       "last check 10:04 UTC (First Check): query failed; next check 10:08 UTC"},
      // While stopping no check is due again.
      {{UtcAt(2025, 1, 31, 10, 4, 0), "First Check", false, 1, 1},
       std::nullopt,
       "last check 10:04 UTC (First Check): 1 stuck, 1/1 alerts sent"},
  };
  // The empty second argument means no heartbeat result, so none of these lines mentions one.
  for (const Case& c : cases) EXPECT_EQ(CheckStatus(c.outcome, std::nullopt, c.next), c.status);
}

// With several instances the status says this instance's part.
TEST(StatusLineTest, AfterACheckSharedWithOtherInstances) {
  struct Case {
    HaPart part;
    // When set, the counts give way to "query failed", but the part played still shows in the
    // brackets.
    bool query_failed;
    std::string status;
  };
  const std::vector<Case> cases = {
      {HaPart::kRan, false, "last check 10:04 UTC (First Check, ran): 3 stuck, 2/3 alerts sent; next check 10:08 UTC"},
      {HaPart::kTookOver, true, "last check 10:04 UTC (First Check, took over): query failed; next check 10:08 UTC"},
      {HaPart::kUnguarded, false,
       "last check 10:04 UTC (First Check, ran unguarded): 3 stuck, 2/3 alerts sent; next check 10:08 UTC"},
      {HaPart::kSkipped, false, "last check 10:04 UTC (First Check): skipped; next check 10:08 UTC"},
      {HaPart::kGaveUp, false, "last check 10:04 UTC (First Check): gave up waiting; next check 10:08 UTC"},
  };
  for (const Case& c : cases) {
    // Found and sent are left out here and filled in below just for rows whose status prints them.
    CheckOutcome outcome{UtcAt(2025, 1, 31, 10, 4, 0), "First Check", c.query_failed};
    // These three parts mean this instance did the check itself. For kSkipped and kGaveUp the
    // status has no counts, and the brackets hold the check type alone.
    if (HaPart ran[] = {HaPart::kRan, HaPart::kTookOver, HaPart::kUnguarded};
        std::find(std::begin(ran), std::end(ran), c.part) != std::end(ran) && !c.query_failed) {
      outcome.found = 3;
      outcome.sent = 2;
    }
    outcome.ha = c.part;
    EXPECT_EQ(CheckStatus(outcome, std::nullopt, UtcAt(2025, 1, 31, 10, 8, 0)), c.status);
  }
}

// With a heartbeat monitor the status line says how the last ping went.
TEST(StatusLineTest, HeartbeatOutcome) {
  CheckOutcome three{UtcAt(2025, 1, 31, 10, 8, 0), "Second Check", false, 3, 2};
  // The heartbeat comes after the alert counts, and with no next check it ends the line.
  EXPECT_EQ(CheckStatus(three, true, std::nullopt), "last check 10:08 UTC (Second Check): 3 stuck, 2/3 alerts sent; "
                                                    "heartbeat sent");
  // A failed ping changes just its own words; the next check still follows it.
  EXPECT_EQ(CheckStatus(three, false, UtcAt(2025, 1, 31, 10, 12, 0)),
            "last check 10:08 UTC (Second Check): 3 stuck, 2/3 alerts sent; heartbeat failed; next check 10:12 UTC");
}

}  // namespace
}  // namespace bam
