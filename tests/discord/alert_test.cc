/*
 * Checks what PostAlerts produces for a single record: the embed's text, colour and timestamp, the
 * log lines around the post, and the outcome handed to the callback. The fixture joins a
 * hand-driven clock, a log capture and a poster that keeps each message instead of sending it. A
 * test calls Send, which runs one record through PostAlerts, then reads the embeds back through
 * Posts and the lines from the log. The poster and the clock keep their state between calls within
 * one test, so repeated sends add up unless the messages are cleared.
 */
#include "discord/alert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discord/recording_poster.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"

namespace bam {
namespace {

using testing::LogCapture;
using testing::ManualClock;
using testing::UtcAt;
using testing::UtcZone;

// The reset date-times are read in UTC unless a test says otherwise.
class AlertTest : public ::testing::Test {
 protected:
  // Posts the alert of `record` alone through a poster that records the
  // message and answers `reply`; the outcome `done` was told.
  Error Send(const AlertRecord& record, std::string_view checkType, int minutes, Error reply = Error(),
             const Zone& zone = UtcZone(), Logger* to = nullptr) {
    // Set on every call, so a failing reply from an earlier Send does not carry over to the next
    // one.
    poster.reply = std::move(reply);
    // Starts as a failure, so a PostAlerts that never calls back cannot pass for a success.
    Error outcome = Error::New("done was not told");
    // The single record goes in as a span of length one, which is why the callback may only report
    // index 0.
    PostAlerts({clock, zone, to != nullptr ? *to : log.logger(), poster}, {&record, 1}, checkType, minutes,
               [&](size_t index, const Error& err) {
                 EXPECT_EQ(index, 0u);
                 outcome = err;
               });
    return outcome;
  }
  // The embeds of the messages posted, each message of one embed.
  std::vector<DiscordEmbed> Posts() const {
    // The checks inside are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns one. With an empty embed list, at(0) then throws instead of reading
    // past the end.
    std::vector<DiscordEmbed> embeds;
    for (const testing::RecordingPoster::Message& m : poster.messages) {
      EXPECT_EQ(m.embeds.size(), 1u);
      EXPECT_EQ(m.content, "");
      embeds.push_back(m.embeds.at(0));
    }
    return embeds;
  }

  // One millisecond short of 10:04:08, while the expected texts all say 10:04:07: the fraction
  // must be dropped, not rounded. Clock and log are declared in this order because the log is
  // built from the clock.
  ManualClock clock{UtcAt(2025, 1, 31, 10, 4, 7, std::chrono::milliseconds(999))};
  LogCapture log{clock};
  testing::RecordingPoster poster;
};

// The baseline record that the cases vary. Its reset time has 45 seconds, so the two renderings
// can be told apart: the embed shows 10:00:45, the log line only 10:00.
AlertRecord Agent() {
  AlertRecord a;
  a.ID = 42;
  a.Status = 4;
  a.DailyResetAt = UtcAt(2025, 1, 31, 10, 0, 45);
  a.ServiceName = "Payments";
  a.AccidSnid = "SN-001";
  a.AgentName = "Rina";
  return a;
}

// One record with the exact title, description and first log line it must give. The rest of the
// embed is the same for every case and is checked in the test body.
struct EmbedCase {
  std::string name;
  AlertRecord agent;
  std::string checkType;
  int minutes;
  std::string title;
  std::string description;
  std::string sending_line;
};

// Each case starts from a fresh Agent() and changes only what it is about, so a mismatch points to
// that field. The check time is 10:04:07 throughout because the fixture's clock is not advanced
// between cases.
std::vector<EmbedCase> EmbedCases() {
  std::vector<EmbedCase> cases;
  cases.push_back({"FirstCheck", Agent(), "First Check", 4, "SYSTEM ALERT: Reset Failure Detected (First Check)",
                   "**Service:** Payments\n"
                   "**Account:** SN-001\n"
                   "**Agent:** Rina\n"
                   "**Status:** Status 4 (Expected: 0)\n"
                   "**Daily Reset Time:** 2025-01-31 10:00:45\n"
                   "**Check Time:** 2025-01-31 10:04:07 (First Check)\n"
                   "**Minutes After Reset:** 4 minutes\n"
                   "**Issue:** Status did not reset to 0 as expected after daily reset",
                   "[DISCORD] Sending alert for bind_agent_id=42 (Payments, status=4, reset_time=10:00)"});

  // An empty agent name keeps its line, label and trailing space included. Status and minutes both
  // become 8 here, which shows that neither is a fixed 4.
  AlertRecord no_agent = Agent();
  no_agent.AgentName.clear();
  no_agent.Status = 8;
  cases.push_back({"SecondCheckStatus8WithoutAgent", no_agent, "Second Check", 8,
                   "SYSTEM ALERT: Reset Failure Detected (Second Check)",
                   "**Service:** Payments\n"
                   "**Account:** SN-001\n"
                   "**Agent:** \n"
                   "**Status:** Status 8 (Expected: 0)\n"
                   "**Daily Reset Time:** 2025-01-31 10:00:45\n"
                   "**Check Time:** 2025-01-31 10:04:07 (Second Check)\n"
                   "**Minutes After Reset:** 8 minutes\n"
                   "**Issue:** Status did not reset to 0 as expected after daily reset",
                   "[DISCORD] Sending alert for bind_agent_id=42 (Payments, status=8, reset_time=10:00)"});

  // Names go out as stored: no Markdown escaping, no HTML escaping, no trimming.
  AlertRecord marked = Agent();
  // The {0} and %s would be replaced or fail if the name were ever used as a format string; the
  // log line expects them unchanged too.
  marked.ServiceName = "**Pay** <b>&amp; {0} %s";
  marked.AccidSnid = "_snid_`x`";
  marked.AgentName = "Çağrı \"ü\" ";
  cases.push_back({"NamesUnchanged", marked, "First Check", 4, "SYSTEM ALERT: Reset Failure Detected (First Check)",
                   "**Service:** **Pay** <b>&amp; {0} %s\n"
                   "**Account:** _snid_`x`\n"
                   "**Agent:** Çağrı \"ü\" \n"
                   "**Status:** Status 4 (Expected: 0)\n"
                   "**Daily Reset Time:** 2025-01-31 10:00:45\n"
                   "**Check Time:** 2025-01-31 10:04:07 (First Check)\n"
                   "**Minutes After Reset:** 4 minutes\n"
                   "**Issue:** Status did not reset to 0 as expected after daily reset",
                   "[DISCORD] Sending alert for bind_agent_id=42 (**Pay** <b>&amp; {0} %s, status=4, reset_time=10:00)"});

  // A stored name with control characters: the embed carries it as stored,
  // the log record escaped, so it stays one record.
  AlertRecord forging = Agent();
  // The newline and the escape byte would otherwise let a name start what looks like a second log
  // record. The expected log text has a literal \n and \x1b in their place, while the description
  // keeps the raw bytes.
  forging.ServiceName = "Pay\n2025/01/31 10:04:07 [CHECK] \x1b[32mok";
  cases.push_back({"ControlCharactersInAName", forging, "First Check", 4,
                   "SYSTEM ALERT: Reset Failure Detected (First Check)",
                   "**Service:** Pay\n2025/01/31 10:04:07 [CHECK] \x1b[32mok\n"
                   "**Account:** SN-001\n"
                   "**Agent:** Rina\n"
                   "**Status:** Status 4 (Expected: 0)\n"
                   "**Daily Reset Time:** 2025-01-31 10:00:45\n"
                   "**Check Time:** 2025-01-31 10:04:07 (First Check)\n"
                   "**Minutes After Reset:** 4 minutes\n"
                   "**Issue:** Status did not reset to 0 as expected after daily reset",
                   "[DISCORD] Sending alert for bind_agent_id=42 (Pay\\n2025/01/31 10:04:07 [CHECK] \\x1b[32mok, "
                   "status=4, reset_time=10:00)"});

  // Never passed by the check; the alert still goes out, with an empty reset time.
  AlertRecord no_reset = Agent();
  // Without a value both places go blank: the embed line ends after its label and the log shows
  // reset_time= with nothing behind it.
  no_reset.DailyResetAt.reset();
  cases.push_back({"AbsentResetTime", no_reset, "First Check", 4, "SYSTEM ALERT: Reset Failure Detected (First Check)",
                   "**Service:** Payments\n"
                   "**Account:** SN-001\n"
                   "**Agent:** Rina\n"
                   "**Status:** Status 4 (Expected: 0)\n"
                   "**Daily Reset Time:** \n"
                   "**Check Time:** 2025-01-31 10:04:07 (First Check)\n"
                   "**Minutes After Reset:** 4 minutes\n"
                   "**Issue:** Status did not reset to 0 as expected after daily reset",
                   "[DISCORD] Sending alert for bind_agent_id=42 (Payments, status=4, reset_time=)"});
  return cases;
}

TEST_F(AlertTest, EmbedAndLogForEachKindOfRecord) {
  for (const EmbedCase& c : EmbedCases()) {
    SCOPED_TRACE(c.name);
    // The poster is shared by all cases, so without this the size check below would fail from the
    // second case on.
    poster.messages.clear();
    // A log of its own per case lets the whole list of messages be compared, which also rules out
    // extra lines such as a warning.
    LogCapture case_log(clock);
    ASSERT_TRUE(Send(c.agent, c.checkType, c.minutes, Error(), UtcZone(), &case_log.logger()).ok());
    const std::vector<DiscordEmbed> posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].Title, c.title);
    EXPECT_EQ(posts[0].Description, c.description);
    EXPECT_EQ(posts[0].Color, 15158332);
    EXPECT_EQ(posts[0].Timestamp, "2025-01-31T10:04:07Z");
    EXPECT_EQ(case_log.Messages(),
              (std::vector<std::string>{c.sending_line, "[DISCORD] \xE2\x9C\x93 Alert sent successfully for bind_agent_id=42"}));
  }
}

TEST_F(AlertTest, EachAlertReadsTheClockAfresh) {
  ASSERT_TRUE(Send(Agent(), "First Check", 4).ok());
  // Moves 10:04:07.999 to 10:04:09.999, so the second alert must read 10:04:09 in both the
  // timestamp and the check time. A time read once and reused would repeat 10:04:07.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(Send(Agent(), "First Check", 4).ok());
  const std::vector<DiscordEmbed> posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].Timestamp, "2025-01-31T10:04:07Z");
  EXPECT_EQ(posts[1].Timestamp, "2025-01-31T10:04:09Z");
  EXPECT_NE(posts[1].Description.find("**Check Time:** 2025-01-31 10:04:09 (First Check)\n"), std::string::npos);
}

TEST_F(AlertTest, ResetTimeInTheLocalZoneCheckTimeInUtc) {
  // Seven hours ahead of UTC, without daylight saving: a value stored as
  // 17:00:45 is read back as the instant 10:00:45 UTC.
  ASSERT_TRUE(Send(Agent(), "First Check", 4, Error(), testing::JakartaZone()).ok());
  const std::vector<DiscordEmbed> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  const std::string& d = posts[0].Description;
  // 10:00:45 UTC plus seven hours gives 17:00:45. Only the reset time moves; the check time and
  // the timestamp stay in UTC.
  EXPECT_NE(d.find("**Daily Reset Time:** 2025-01-31 17:00:45\n"), std::string::npos) << d;
  EXPECT_NE(d.find("**Check Time:** 2025-01-31 10:04:07 (First Check)\n"), std::string::npos) << d;
  EXPECT_EQ(posts[0].Timestamp, "2025-01-31T10:04:07Z");
  // The log line uses the same zone as the embed for the reset time, again without the seconds.
  EXPECT_EQ(log.Messages().front(),
            "[DISCORD] Sending alert for bind_agent_id=42 (Payments, status=4, reset_time=17:00)");
}

TEST_F(AlertTest, FailedPostReturnsTheClientsErrorUnwrapped) {
  // A two-level error, so the test can tell whether the code and the cause survive the trip
  // through PostAlerts.
  const Error cause = Errorf(ErrorCode::kDeadlineExceeded, "context deadline exceeded");
  const Error client_err = Error::Wrap("http request failed", cause);
  const Error err = Send(Agent(), "First Check", 4, client_err);
  ASSERT_FALSE(err.ok());
  // Exactly the poster's own message: any prefix added on the way would show up here.
  EXPECT_EQ(err.message(), "http request failed: context deadline exceeded");
  // The code was given to the inner error, so Is has to find it through the wrapping.
  EXPECT_TRUE(err.Is(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(err.Cause().message(), "context deadline exceeded");
  // One message only: PostAlerts does not post again by itself after a failure.
  EXPECT_EQ(Posts().size(), 1u);
  // The error line takes the place of the success line; the sending line is written in either
  // case.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "[DISCORD] Sending alert for bind_agent_id=42 (Payments, status=4, reset_time=10:00)",
                "[ERROR] Discord webhook failed: http request failed: context deadline exceeded"}));
}

}  // namespace
}  // namespace bam
