// The documents that list the configuration keys, held against the table of
// keys the decoder reads by: the README's key table (with each key's meaning
// and default), the configuration manual page and the example file must
// each name every key, and name none that no setting has.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/config.h"
#include "support/test_env.h"

namespace bam {
namespace {

std::vector<std::string> Lines(const std::string& relative) {
  std::ifstream in(testing::RequiredEnv("BAM_SOURCE_DIR") + "/" + relative);
  EXPECT_TRUE(in.is_open()) << relative;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The cells of a Markdown table row, trimmed; none for another line.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  if (!line.starts_with("|")) return cells;
  std::stringstream in(line.substr(1));
  for (std::string cell; std::getline(in, cell, '|');) {
    const size_t first = cell.find_first_not_of(' ');
    const size_t last = cell.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
  }
  return cells;
}

// The README's key table: each row whose first cell is `section.key`, by key.
std::map<std::string, std::vector<std::string>> ReadmeRows() {
  static const std::regex kKey(R"(^`([a-z_]+\.[a-z_]+)`$)");
  std::map<std::string, std::vector<std::string>> rows;
  for (const std::string& line : Lines("README.md")) {
    const std::vector<std::string> cells = Cells(line);
    std::smatch m;
    if (cells.size() >= 3 && std::regex_match(cells[0], m, kKey)) rows[m[1]] = cells;
  }
  return rows;
}

// The keys the manual page describes: ".TP" then ".B key" under ".SH SECTION"
// for each section of the table.
std::set<std::string> ManualKeys(const std::set<std::string>& sections) {
  std::set<std::string> keys;
  std::string section;
  bool tagged = false;
  for (const std::string& line : Lines("man/bind-agent-monitor-config.5.in")) {
    if (line.starts_with(".SH ")) {
      std::string name = line.substr(4);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      section = sections.contains(name) ? name : "";
    } else if (tagged && !section.empty() && line.starts_with(".B ")) {
      keys.insert(section + "." + line.substr(3));
    }
    tagged = line == ".TP";
  }
  return keys;
}

// The keys the example file writes, set or commented out: "section:" at the
// start of a line ("# section:" when commented), "  key:" indented under it.
std::set<std::string> ExampleKeys(const std::set<std::string>& sections) {
  static const std::regex kSection(R"(^(# )?([a-z_]+):.*)");
  static const std::regex kKey(R"(^(#)? +(# )?([a-z_]+):.*)");
  std::set<std::string> keys;
  std::string section;
  for (const std::string& line : Lines("deploy/config.example.yaml")) {
    std::smatch m;
    if (std::regex_match(line, m, kSection)) {
      section = sections.contains(m[2]) ? m[2].str() : "";
    } else if (!section.empty() && std::regex_match(line, m, kKey)) {
      keys.insert(section + "." + m[3].str());
    }
  }
  return keys;
}

// What `document` misses of the table and names beyond it.
void ExpectSameKeys(const std::string& document, const std::set<std::string>& table,
                    const std::set<std::string>& named) {
  for (const std::string& key : table) EXPECT_TRUE(named.contains(key)) << document << " misses the key " << key;
  for (const std::string& key : named) {
    EXPECT_TRUE(table.contains(key)) << document << " names the key " << key << ", which no setting has";
  }
}

class ConfigDocumentsTest : public ::testing::Test {
 protected:
  ConfigDocumentsTest() {
    for (const KeySpec& key : ConfigKeys().keys()) {
      keys.insert(key.dotted());
      sections.insert(key.section);
    }
  }
  std::set<std::string> keys;
  std::set<std::string> sections;
};

TEST_F(ConfigDocumentsTest, TheReadmeTableGivesEveryKeyWithItsMeaningAndDefault) {
  const std::map<std::string, std::vector<std::string>> rows = ReadmeRows();
  std::set<std::string> named;
  for (const auto& [key, cells] : rows) named.insert(key);
  ExpectSameKeys("the README's key table", keys, named);

  const KeyTable<Config>& table = ConfigKeys();
  const Config defaults;
  for (size_t i = 0; i < table.keys().size(); ++i) {
    const auto row = rows.find(table.keys()[i].dotted());
    if (row == rows.end()) continue;
    const std::vector<std::string>& cells = row->second;
    EXPECT_NE(cells[1].find(table.keys()[i].meaning), std::string::npos)
        << row->first << ": the README's meaning does not say \"" << table.keys()[i].meaning << "\"";
    const std::string absent = "`" + KeyValueText(table.Get(defaults, i)) + "`";
    const std::string& when_absent = cells.back();
    EXPECT_TRUE(when_absent.starts_with(absent) || when_absent.starts_with(KeyValueText(table.Get(defaults, i))))
        << row->first << ": the README says \"" << when_absent << "\" when absent, the default is "
        << KeyValueText(table.Get(defaults, i));
  }
}

TEST_F(ConfigDocumentsTest, TheManualPageDescribesEveryKey) {
  ExpectSameKeys("man/bind-agent-monitor-config.5.in", keys, ManualKeys(sections));
}

TEST_F(ConfigDocumentsTest, TheExampleFileWritesEveryKey) {
  ExpectSameKeys("deploy/config.example.yaml", keys, ExampleKeys(sections));
}

}  // namespace
}  // namespace bam
