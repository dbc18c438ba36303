// The embeds of a fixed record: its alert turned green, and a silent post.
#include "discord/resolved.h"

#include <gtest/gtest.h>

#include "discord/discord_limits.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"

namespace bam {
namespace {

using testing::UtcAt;

// Daily reset at 10:00 UTC with the status still 4: the tests compose the alert at 10:04 and date
// the fix at 10:08 or 10:13.
AlertRecord Record() {
  AlertRecord r;
  r.ID = 42;
  r.Status = 4;
  r.DailyResetAt = UtcAt(2026, 12, 17, 10, 0, 0);
  r.ServiceName = "Payments";
  r.AccidSnid = "SN-001";
  r.AgentName = "Rina";
  return r;
}

TEST(ResolvedTest, TheAlertTurnsGreenWithTheFixAsItsLastLine) {
  const DiscordEmbed alert =
      ComposeAlert(Record(), "First Check", 4, UtcAt(2026, 12, 17, 10, 4, 0), testing::UtcZone()).embed;
  // The fix comes four minutes after the check, so a timestamp taken from the wrong moment would
  // show: the edited alert must keep the time of the alert, and only its last line carries 10:08.
  const DiscordEmbed resolved = ResolvedAlertEmbed(alert, "First Check", "status 0", UtcAt(2026, 12, 17, 10, 8, 0));
  EXPECT_EQ(resolved.Title, "RESOLVED: Reset Failure Detected (First Check)");
  // Built from the alert's own description, so this pins just the appended line and leaves the
  // alert's wording to other tests.
  EXPECT_EQ(resolved.Description, alert.Description + "\n**Resolved:** status 0 at 2026-12-17 10:08:00 UTC");
  EXPECT_EQ(resolved.Color, 3066993);
  EXPECT_EQ(resolved.Timestamp, alert.Timestamp);
}

// The room an alert keeps is enough for the longest line the fix adds, so
// an alert cut to Discord's limits stays within them once edited.
TEST(ResolvedTest, AnAlertCutToTheLimitsStaysWithinThemOnceEdited) {
  AlertRecord huge = Record();
  huge.ServiceName = std::string(5000, 'S');
  // INT64_MIN prints as 20 characters, the longest an int64_t can be, and the fix below reports
  // the same value as its status.
  huge.Status = INT64_MIN;
  const WallTime at = UtcAt(2026, 12, 17, 10, 4, 0);
  const DiscordEmbed alert =
      ComposeAlert(huge, "Second Check", 8, at, testing::UtcZone(), kResolvedLineUnits).embed;
  const DiscordEmbed resolved =
      ResolvedAlertEmbed(alert, "Second Check", "status -9223372036854775808", UtcAt(2026, 12, 17, 10, 8, 0));
  // Two separate limits: one on the description by itself, one on the text of the whole embed.
  EXPECT_LE(Utf16Length(resolved.Description), kMaxDescriptionUnits);
  EXPECT_LE(EmbedTextLength(resolved), kMaxEmbedTextUnits);
}

TEST(ResolvedTest, APostNamesTheRecordTheChecksThatAlertedItAndTheFix) {
  const DiscordEmbed post = ResolvedPostEmbed(Record(), "First Check and Second Check", "inactive",
                                              UtcAt(2026, 12, 17, 10, 13, 0));
  EXPECT_EQ(post.Title, "RESOLVED: Reset Failure Detected");
  EXPECT_EQ(post.Description,
            "**Service:** Payments\n**Account:** SN-001\n**Agent:** Rina\n**Alerted:** First Check and Second Check\n"
            "**Resolved:** inactive at 2026-12-17 10:13:00 UTC");
  EXPECT_EQ(post.Color, 3066993);
  EXPECT_EQ(post.Timestamp, "2026-12-17T10:13:00Z");
  AlertRecord long_names = Record();
  // Three names of 3000 characters make 9000, more than a description can hold, so the post has to
  // cut them.
  long_names.ServiceName = long_names.AccidSnid = long_names.AgentName = std::string(3000, 'x');
  EXPECT_LE(Utf16Length(ResolvedPostEmbed(long_names, "First Check", "deleted", UtcAt(2026, 12, 17, 10, 13, 0))
                            .Description),
            kMaxDescriptionUnits);
}

}  // namespace
}  // namespace bam
