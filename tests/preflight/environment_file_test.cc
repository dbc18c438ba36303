// An instance's environment file, read as systemd's EnvironmentFile= reads it.
#include "preflight/environment_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/subprocess.h"

namespace bam {
namespace {

// Leading and trailing blanks go, a carriage return too, and only the first "=" splits, so B=x=y
// gives "x=y". Double quotes undo backslash escapes, single quotes keep them, and a quote that
// never closes stays in the value.
TEST(EnvironmentFileTest, AssignmentsAsSystemdTakesThem) {
  const struct {
    std::string text;
    EnvironmentEntries want;
  } cases[] = {
      {"", {}},
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n; also\n\n  \nA=1", {{"A", "1"}}},
      {"  A = spaced  \r\n", {{"A", "spaced"}}},
      {"A=\"quoted # not a comment\"\nB='single \\\" kept'\n",
       {{"A", "quoted # not a comment"}, {"B", "single \\\" kept"}}},
      {"A=\"esc\\\"aped\\\\\"\n", {{"A", "esc\"aped\\"}}},
      {"A=\nB=x=y\n", {{"A", ""}, {"B", "x=y"}}},
      {"A=\"unclosed\n", {{"A", "\"unclosed"}}},
      {"_x9=1\n", {{"_x9", "1"}}},
  };
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the text
  // parsed.
  for (const auto& c : cases) {
    EnvironmentEntries got;
    ASSERT_FALSE(ParseEnvironmentFile(c.text, &got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(EnvironmentFileTest, ALineThatAssignsNoVariableIsNamed) {
  for (const std::string text : {"A=1\nexport B=2\n", "A=1\njust words\n", "A=1\n9A=1\n", "A=1\n=1\n"}) {
    EnvironmentEntries got;
    EXPECT_EQ(ParseEnvironmentFile(text, &got).message(), "line 2: not an assignment NAME=value") << text;
  }
}

TEST(EnvironmentFileTest, TheFileAndItsFaultsNameThePath) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/bind-agent-monitor.env";
  EnvironmentEntries got;
  // This read must come before the write below, while the file does not exist yet.
  EXPECT_EQ(ReadEnvironmentFile(path, &got).message(), "open " + path + ": no such file or directory");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << "DEFAULT_WEBHOOK_URL=https://discord.com/api/webhooks/1/t\nnot one\n";
  EXPECT_EQ(ReadEnvironmentFile(path, &got).message(), path + ": line 2: not an assignment NAME=value");
}

}  // namespace
}  // namespace bam
