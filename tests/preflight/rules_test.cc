// The pure rules of bind-agent-monitor-check: the rights read from SHOW
// GRANTS, the sender names Discord refuses (the service warns of them too),
// and the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discord/refused_username.h"
#include "preflight/grants.h"
#include "preflight/options.h"

namespace bam {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// USAGE and SELECT add nothing, and the column list after UPDATE is dropped. The result keeps the
// order of the grants, with GRANT OPTION taken from the end of the DELETE grant. Rights on a
// procedure and granted roles are passed over.
TEST(PreflightGrantsTest, OnlyRightsOnTheFourTablesOfTheDatabaseBeyondSelectCount) {
  const std::vector<std::string> grants = {
      "GRANT USAGE ON *.* TO `monitor`@`127.0.0.1` IDENTIFIED BY PASSWORD '*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19'",
      "GRANT SELECT, INSERT, UPDATE (`status`) ON `bind\\_agents`.* TO `monitor`@`127.0.0.1`",
      "GRANT DELETE ON `bind_agents`.`agents` TO `monitor`@`127.0.0.1` WITH GRANT OPTION",
      "GRANT DROP ON `bind_agents`.`audit_log` TO `monitor`@`127.0.0.1`",  // another table
      "GRANT ALTER ON `other`.* TO `monitor`@`127.0.0.1`",                  // another database
      "GRANT EXECUTE ON PROCEDURE `bind_agents`.`p` TO `monitor`@`127.0.0.1`",
      "GRANT `reporting` TO `monitor`@`127.0.0.1`",
  };
  EXPECT_THAT(PrivilegesBeyondSelect(grants, "bind_agents"), ElementsAre("INSERT", "UPDATE", "DELETE", "GRANT OPTION"));
  // The escaped underscore matches only itself.
  EXPECT_THAT(PrivilegesBeyondSelect(grants, "bindXagents"), IsEmpty());
}

TEST(PreflightGrantsTest, GlobalRightsAndDatabasePatternsCount) {
  // The empty database name still meets *.*, so global rights are reported even when no database
  // is set.
  EXPECT_THAT(PrivilegesBeyondSelect({"GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` WITH GRANT OPTION"}, ""),
              ElementsAre("ALL PRIVILEGES", "GRANT OPTION"));
  // In a database name % stands for any run of characters, so bam_test_% covers bam_test_42. LOCK
  // TABLES must come out as one right despite its space.
  EXPECT_THAT(PrivilegesBeyondSelect({"GRANT SELECT, LOCK TABLES ON `bam_test_%`.* TO `u`@`%`"}, "bam_test_42"),
              ElementsAre("LOCK TABLES"));
  EXPECT_THAT(PrivilegesBeyondSelect({"GRANT SELECT ON `bindagents`.* TO 'monitor'@'127.0.0.1'"}, "bindagents"),
              IsEmpty());
  // Without a database only the global grants apply.
  EXPECT_THAT(PrivilegesBeyondSelect({"GRANT INSERT ON `%`.* TO `u`@`%`"}, ""), IsEmpty());
}

TEST(RefusedUsernameTest, DiscordRefusesBlankLongAndReservedNames) {
  // nullopt means that the name is accepted; otherwise the result is the reason, worded to follow
  // the name in a message.
  EXPECT_EQ(RefusedUsername("Zelvora Agents Monitor"), std::nullopt);
  EXPECT_EQ(RefusedUsername(" \t "), "it is empty after trimming");
  // 80 and 81 are the two sides of the limit: the longest name allowed and the shortest one
  // refused.
  EXPECT_EQ(RefusedUsername(std::string(80, 'a')), std::nullopt);
  EXPECT_EQ(RefusedUsername(std::string(81, 'a')), "it is longer than 80 characters");
  // Characters, not bytes: 80 two-byte letters are allowed.
  std::string umlauts;
  // These two bytes are one letter in UTF-8, so the string is 160 bytes long but counts as 80
  // characters.
  for (int i = 0; i < 80; ++i) umlauts += "\xC3\xBC";
  EXPECT_EQ(RefusedUsername(umlauts), std::nullopt);
  // The reserved words are found anywhere in the name and in any case, while the reason spells
  // them in lower case.
  EXPECT_EQ(RefusedUsername("Ops DISCORD bot"), "it contains \"discord\"");
  EXPECT_EQ(RefusedUsername("ClYdE"), "it contains \"clyde\"");
}

// Taking a vector lets the tests write arguments as a braced list. The list holds no program name:
// its first element is already an option.
Error Parse(std::vector<std::string_view> args, PreflightOptions* options) {
  return ParsePreflightOptions(args, options);
}

TEST(PreflightOptionsTest, ReadsTheInterfaceAndRefusesEverythingElse) {
  PreflightOptions o;
  // A value may follow as the next argument or after "=". 7:05 becomes 7 * 60 + 5 = 425 minutes
  // after midnight.
  ASSERT_TRUE(Parse({"--config", "/etc/x.yaml", "--send-test", "--at=7:05"}, &o).ok());
  EXPECT_EQ(o.ConfigPath, "/etc/x.yaml");
  EXPECT_TRUE(o.SendTest);
  EXPECT_EQ(o.At, std::chrono::minutes(7 * 60 + 5));
  EXPECT_FALSE(o.Version || o.Help);

  PreflightOptions defaults;
  ASSERT_TRUE(Parse({}, &defaults).ok());
  EXPECT_EQ(defaults.ConfigPath, "config.yaml");
  EXPECT_EQ(defaults.At, std::nullopt);

  // The hour may have one digit but the minutes need two, so 7:05 passes and 10:5 does not; 24:00
  // is past the last minute of the day. A switch takes no value, and a bare word is no option.
  for (const std::vector<std::string_view>& bad :
       std::vector<std::vector<std::string_view>>{{"--at", "24:00"}, {"--at", "10:5"}, {"--at"}, {"--config"},
                                                  {"--send-test=yes"}, {"-h"}, {"config.yaml"}}) {
    PreflightOptions ignored;
    EXPECT_FALSE(Parse(bad, &ignored).ok()) << bad[0];
  }
  EXPECT_EQ(Parse({"--verbose"}, &o).message(), "unknown option --verbose");
}

TEST(PreflightOptionsTest, InstanceNamesAFolderAndExcludesConfig) {
  PreflightOptions o;
  ASSERT_TRUE(Parse({"--instance", "eu-west", "--at", "10:00"}, &o).ok());
  EXPECT_EQ(o.Instance, "eu-west");
  // The same options object is parsed into again, so the second name must replace the first.
  ASSERT_TRUE(Parse({"--instance=prod"}, &o).ok());
  EXPECT_EQ(o.Instance, "prod");

  // A name with "/" could lead out of its folder. An empty value after "=" and a missing value are
  // different errors.
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } refused[] = {
      {{"--instance", "../etc"}, "option --instance needs an instance name: it holds \"/\""},
      {{"--instance="}, "option --instance needs an instance name: it is empty"},
      {{"--instance"}, "option --instance needs a value"},
      {{"--instance", "a", "--config", "x.yaml"}, "options --config and --instance exclude each other"},
  };
  for (const auto& c : refused) {
    PreflightOptions ignored;
    EXPECT_EQ(Parse(c.args, &ignored).message(), c.error) << c.args[0];
  }
}

}  // namespace
}  // namespace bam
