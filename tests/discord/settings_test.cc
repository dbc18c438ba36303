// The forms of the webhook settings' texts: what the mention may name, the
// thread id and what the channel shows of fixed records.
#include "discord/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bam {
namespace {

TEST(DiscordSettingsTest, MentionsAreDiscordsOwnSyntaxAlone) {
  struct Case {
    // `taken` says whether the text is accepted as a setting; `roles` and `users` are the ids
    // expected from it, in order of first appearance.
    std::string text;
    bool taken;
    std::vector<std::string> roles;
    std::vector<std::string> users;
  };
  const std::vector<Case> cases = {
      {"", true, {}, {}},
      {"<@&123456789012345678>", true, {"123456789012345678"}, {}},
      {"<@42>", true, {}, {"42"}},
      {"<@&1>  <@2> <@&3>", true, {"1", "3"}, {"2"}},
      {"<@&1> <@&1>", true, {"1"}, {}},  // named twice, pinged once
      {"@everyone", false, {}, {}},
      {"@here", false, {}, {}},
      {"<@&abc>", false, {}, {}},
      {"<@!42>", false, {}, {}},
      {"<@&>", false, {}, {}},
      {"<@&123456789012345678901>", false, {}, {}},  // more digits than a snowflake has
      {"<@&1>,<@2>", false, {}, {}},
      {"ping <@2>", false, {}, {}},
      {" ", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // RefusedMention hands back a reason when it refuses and nothing when it accepts, hence the
    // negation.
    EXPECT_EQ(!RefusedMention(c.text), c.taken);
    DiscordSettings settings;
    settings.Mention = c.text;
    const std::optional<AllowedMentions> mentions = MentionsOf(settings);
    // Empty text is a valid setting that pings nobody, so it gives no AllowedMentions, just as
    // refused text does. The loop must move on here, because the checks below dereference the
    // optional.
    if (!c.taken || c.text.empty()) {
      EXPECT_FALSE(mentions);
      continue;
    }
    ASSERT_TRUE(mentions);
    EXPECT_EQ(mentions->Roles, c.roles);
    EXPECT_EQ(mentions->Users, c.users);
  }
  std::string many;
  // Runs from 0 to 100 inclusive, giving 101 different roles, one over the limit. The ids have to
  // differ, since a role named twice counts once.
  for (int i = 0; i <= 100; ++i) many += "<@&" + std::to_string(i + 1) + "> ";
  EXPECT_EQ(RefusedMention(many), "names more than 100 roles or users, which Discord refuses");
}

TEST(DiscordSettingsTest, ThreadIdsAndResolvedModes) {
  EXPECT_FALSE(RefusedThreadId(""));
  EXPECT_FALSE(RefusedThreadId("1184829382943928320"));
  EXPECT_TRUE(RefusedThreadId("12a"));
  EXPECT_TRUE(RefusedThreadId("-1"));
  for (const char* taken : {"off", "edit", "post"}) EXPECT_FALSE(RefusedResolvedMode(taken)) << taken;
  // The match is exact: a capital letter is enough for refusal, and so is an empty text.
  for (const char* refused : {"", "Edit", "on", "true"}) EXPECT_TRUE(RefusedResolvedMode(refused)) << refused;
  DiscordSettings settings;
  // Settings as constructed, with Resolved untouched, mean that nothing is sent about a fix.
  EXPECT_EQ(ResolvedModeOf(settings), ResolvedMode::kOff);
  settings.Resolved = "edit";
  EXPECT_EQ(ResolvedModeOf(settings), ResolvedMode::kEdit);
  settings.Resolved = "post";
  EXPECT_EQ(ResolvedModeOf(settings), ResolvedMode::kPost);
}

}  // namespace
}  // namespace bam
