// The check-failure notice: its embed, byte for byte, and its records.
#include "discord/check_failure_notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discord/json_writer.h"
#include "discord/recording_poster.h"
#include "support/e2e_expected.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace bam {
namespace {

using ::testing::ElementsAre;
using testing::UtcAt;

// A failure of the first check over the one-minute window from 10:00:00 to 10:01:00 UTC. Only the
// error text varies; a test that needs another check type overwrites it afterwards.
CheckFailure Failure(std::string error) {
  return CheckFailure{"First Check", UtcAt(2025, 1, 31, 10, 0, 0), UtcAt(2025, 1, 31, 10, 1, 0), std::move(error)};
}

TEST(CheckFailureNoticeTest, EmbedNamesTheWindowTheErrorTheCheckAndTheHost) {
  const DiscordEmbed embed = CheckFailureEmbed(
      Failure("Error 1146 (42S02): Table 'db.bind_agen_acc_serv' doesn't exist"), "monitor-2",
      UtcAt(2025, 1, 31, 10, 4, 7));
  DiscordMessage message;
  message.Username = "Zelvora Agents Monitor";
  message.Embeds.push_back(embed);
  // Compares the whole JSON, so key order counts as well. The \n in the raw strings are a
  // backslash and an n, as JSON writes a line break. The message's content is left unset, and no
  // such key appears in the output.
  EXPECT_EQ(MarshalDiscordMessage(message),
            R"j({"username":"Zelvora Agents Monitor","embeds":[{"title":")j" + testing::CheckFailedTitle("First Check") +
                R"j(","description":"**Window:** 2025-01-31 10:00:00 - 10:01:00 UTC\n)j"
                R"j(**Error:** Error 1146 (42S02): Table 'db.bind_agen_acc_serv' doesn't exist\n)j"
                R"j(**Check Time:** 2025-01-31 10:04:07 UTC (First Check)\n**Host:** monitor-2\n)j"
                R"j(**Issue:** The check could not read the database, so stuck records of this window were not )j"
                R"j(looked for","color":15105570,"timestamp":"2025-01-31T10:04:07Z"}]})j");
}

TEST(CheckFailureNoticeTest, ErrorTextIsEscapedAndCutToAThousandCharacters) {
  struct Case {
    std::string name;
    std::string error;
    std::string shown;
  };
  // 1,000 characters but 2,000 bytes, so a limit that counted bytes would wrongly cut the case
  // that is exactly at the limit.
  const std::string thousand_e_acute = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xC3\xA9";  // é, two bytes each
    return s;
  }();
  // With one character over, 999 are kept and the ellipsis makes the thousandth: 999 * 2 = 1,998
  // bytes of é, then the mark. The first case shows control characters turned into visible
  // escapes, which keeps the error on one line of the embed.
  const std::vector<Case> cases = {
      {"controls", "bad\r\nline\x1b[2J", "bad\\r\\nline\\x1b[2J"},
      {"exactly the limit", thousand_e_acute, thousand_e_acute},
      {"one over", thousand_e_acute + "x", thousand_e_acute.substr(0, 999 * 2) + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiscordEmbed embed = CheckFailureEmbed(Failure(c.error), "h", UtcAt(2025, 1, 31, 10, 4, 0));
    // The closing line break is part of the search, so text left over after the expected end would
    // fail the case.
    const std::string line = "**Error:** " + c.shown + "\n";
    EXPECT_NE(embed.Description.find(line), std::string::npos) << embed.Description.substr(0, 200);
  }
}

TEST(CheckFailureNoticeTest, RecordsTheSendingLineAndAFailure) {
  testing::ManualClock clock(UtcAt(2025, 1, 31, 10, 8, 0));
  // Both outcomes must send the same single embed; they differ only in the returned error and the
  // log.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing post" : "accepted post");
    testing::LogCapture log(clock);
    testing::RecordingPoster poster;
    if (fails) poster.reply = Error::New("discord API error: status 404: gone");
    const NoticeContext ctx{clock, log.logger(), poster, "h"};
    CheckFailure failure = Failure("context deadline exceeded");
    // Differs from the helper's default, so the title and the log line must take the type from the
    // failure itself.
    failure.check_type = "Second Check";
    const Error err = SendCheckFailureNotice(ctx, failure);
    EXPECT_EQ(err.ok(), !fails);
    ASSERT_EQ(poster.messages.size(), 1u);
    EXPECT_EQ(poster.messages[0].content, "");
    ASSERT_EQ(poster.messages[0].embeds.size(), 1u);
    const DiscordEmbed& sent = poster.messages[0].embeds[0];
    EXPECT_EQ(sent.Title, testing::CheckFailedTitle("Second Check"));
    EXPECT_EQ(sent.Timestamp, "2025-01-31T10:08:00Z");
    if (fails) {
      EXPECT_THAT(log.Messages(), ElementsAre("[DISCORD] Sending check-failure notice (Second Check)",
                                              "[ERROR] Discord webhook failed: discord API error: status 404: gone"));
    } else {
      // A delivered notice adds no success line of its own at this level, unlike an alert.
      EXPECT_THAT(log.Messages(), ElementsAre("[DISCORD] Sending check-failure notice (Second Check)"));
    }
  }
}

}  // namespace
}  // namespace bam
