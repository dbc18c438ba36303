// The house rule that dependencies point down, checked on the sources: a
// file of one subsystem includes only headers of its own folder and of the
// layers below it. Layers, lowest first: base; config; http and database
// side by side (neither includes the other); discord and ha; check; watch,
// schedule and resolve; service; preflight.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace bam {
namespace {

const std::map<std::string, int> kLayers = {
    {"base", 0},  {"config", 1}, {"http", 2},     {"database", 2}, {"discord", 3},   {"ha", 3},
    {"check", 4}, {"watch", 5},  {"schedule", 5}, {"resolve", 5},  {"service", 6},   {"preflight", 7},
};

struct Include {
  std::string file;    // "discord/alert.h", relative to src/
  std::string header;  // "check/bind_agent.h"
};

std::vector<Include> ProjectIncludes(const std::filesystem::path& src) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s+"([a-z_]+/[^"]+)")re");
  std::vector<Include> includes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    std::ifstream in(entry.path());
    const std::string file = std::filesystem::relative(entry.path(), src).generic_string();
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, kInclude)) includes.push_back({file, m[1].str()});
    }
  }
  return includes;
}

std::string Folder(const std::string& path) { return path.substr(0, path.find('/')); }

// Why `include` breaks the rule, or empty when it keeps it.
std::string Violation(const Include& include) {
  const std::string from = Folder(include.file), to = Folder(include.header);
  if (!kLayers.contains(from)) return "a file outside the subsystem folders";
  if (!kLayers.contains(to)) return "a header outside the subsystem folders";
  if (from == to || kLayers.at(to) < kLayers.at(from)) return "";
  return kLayers.at(to) == kLayers.at(from) ? "a sibling layer" : "a higher layer";
}

TEST(LayeringTest, HeadersOfHigherOrSiblingLayersAreNeverIncluded) {
  const std::vector<Include> includes = ProjectIncludes(std::filesystem::path(testing::RequiredEnv("BAM_SOURCE_DIR")) / "src");
  ASSERT_GT(includes.size(), 100u) << "the sources were not found";
  for (const Include& include : includes) {
    EXPECT_EQ(Violation(include), "") << include.file << " includes " << include.header;
  }
}

// The rule itself, on planted includes.
TEST(LayeringTest, ARuleBreakIsNamed) {
  EXPECT_EQ(Violation({"check/run.cc", "base/clock.h"}), "");
  EXPECT_EQ(Violation({"check/run.cc", "check/run.h"}), "");
  EXPECT_EQ(Violation({"database/pool.cc", "service/config.h"}), "a higher layer");
  EXPECT_EQ(Violation({"discord/alert.cc", "database/pool.h"}), "");
  EXPECT_EQ(Violation({"http/https_post.cc", "database/pool.h"}), "a sibling layer");
  EXPECT_EQ(Violation({"discord/alert.cc", "ha/part.h"}), "a sibling layer");
  EXPECT_EQ(Violation({"discord/json_writer.cc", "check/run.h"}), "a higher layer");
  EXPECT_EQ(Violation({"discord/alert.h", "check/bind_agent.h"}), "a higher layer");
}

}  // namespace
}  // namespace bam
