// The instance's name: which names a folder and a label can take, and which
// of the unit's variable and the key wins.
#include "service/instance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bam {
namespace {

// Each row pairs a name with the reason for its refusal, or nullopt where the name is accepted.
// Rows of 64 and 65 bytes sit on either side of the length limit. The reasons are compared whole,
// so rewording one in RefusedInstanceName fails here.
TEST(InstanceNameTest, NamesAFolderAndALabelCanTake) {
  const struct {
    std::string name;
    std::optional<std::string> why;
  } cases[] = {
      {"prod", std::nullopt},
      {"eu-west-1.db_2", std::nullopt},
      {"x", std::nullopt},
      {std::string(64, 'a'), std::nullopt},
      {"kunde m\xc3\xbcller", std::nullopt},  // systemd's %i unescapes \x20 and UTF-8 to these
      {"", "it is empty"},
      {".", "it names no folder of its own"},
      {"..", "it names no folder of its own"},
      {std::string(65, 'a'), "it is longer than 64 bytes"},
      {"eu/west", "it holds \"/\""},
      {"/", "it holds \"/\""},
      {"a\"b", "it holds a quotation mark or a backslash"},
      {"a\\b", "it holds a quotation mark or a backslash"},
      {"a\nb", "it holds a control character"},
      {"a\tb", "it holds a control character"},
      {"a\x7f", "it holds a control character"},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusedInstanceName(c.name), c.why) << c.name;
}

// Rows cover neither source, each alone, both equal and both different. The overridden field is
// filled only in the last: a key that agrees with the variable counts as nothing overridden.
TEST(InstanceNameTest, TheUnitsVariableWinsOverTheKey) {
  const struct {
    const char* variable;
    std::string key;
    Instance want;
  } cases[] = {
      {nullptr, "", {"", "", ""}},
      {nullptr, "staging", {"staging", "instance.name", ""}},
      {"prod", "", {"prod", "BIND_AGENT_MONITOR_INSTANCE", ""}},
      {"prod", "prod", {"prod", "BIND_AGENT_MONITOR_INSTANCE", ""}},
      {"prod", "staging", {"prod", "BIND_AGENT_MONITOR_INSTANCE", "staging"}},
  };
  for (const auto& c : cases) {
    // Filled with leftovers so that a field InstanceOf fails to write shows up, even in the first
    // row, which expects three empty strings.
    Instance got{"left", "over", "x"};
    ASSERT_FALSE(InstanceOf(c.variable, InstanceSettings{c.key}, &got)) << c.key;
    EXPECT_EQ(got.name, c.want.name) << c.key;
    EXPECT_EQ(got.source, c.want.source) << c.key;
    EXPECT_EQ(got.overridden, c.want.overridden) << c.key;
  }
}

// A refused variable is an error and not a fallback: the key "staging" is at hand, yet no name is
// taken from it.
TEST(InstanceNameTest, ARefusedVariableSaysWhatItHoldsOnOneLine) {
  Instance got;
  Error err = InstanceOf("eu/west", InstanceSettings{"staging"}, &got);
  EXPECT_EQ(err.message(), "instance name \"eu/west\" (BIND_AGENT_MONITOR_INSTANCE): it holds \"/\"");
  err = InstanceOf("a\nb", InstanceSettings{}, &got);
  EXPECT_EQ(err.message(), "instance name \"a\\nb\" (BIND_AGENT_MONITOR_INSTANCE): it holds a control character");
  // A variable that is set but empty is refused, unlike the nullptr rows above, where the key
  // decides.
  err = InstanceOf("", InstanceSettings{"staging"}, &got);
  EXPECT_EQ(err.message(), "instance name \"\" (BIND_AGENT_MONITOR_INSTANCE): it is empty");
  EXPECT_TRUE(got.name.empty());
}

// A null and an empty first argument both select the default folder. The host gets a slash and the
// name only when there is a name.
TEST(InstanceNameTest, FolderAndHost) {
  EXPECT_EQ(InstanceFolder(nullptr, "prod"), "/etc/bind-agent-monitor/prod");
  EXPECT_EQ(InstanceFolder("", "prod"), "/etc/bind-agent-monitor/prod");
  EXPECT_EQ(InstanceFolder("/srv/bam", "prod"), "/srv/bam/prod");
  EXPECT_EQ(HostOfInstance("db1", Instance{"prod", "instance.name", ""}), "db1/prod");
  EXPECT_EQ(HostOfInstance("db1", Instance{}), "db1");
}

}  // namespace
}  // namespace bam
