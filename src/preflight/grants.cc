#include "preflight/grants.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace bam {
namespace {

constexpr std::array<std::string_view, 4> kTables = {"bind_agen_acc_serv", "services", "acc_id", "agents"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Where `word` (" ON ", " TO ", ",") first stands in `text` outside quotes
// and parentheses, from `from` on; npos when nowhere.
size_t FindTopLevel(std::string_view text, std::string_view word, size_t from = 0) {
  char quote = 0;
  int depth = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote closes and reopens: the same
      continue;
    }
    if (c == '`' || c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && text.compare(i, word.size(), word) == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// One name of "db.table" at the front of `text`, moving past it: "*", a
// `quoted` name (`` for a backquote) or a bare one. None when neither.
std::optional<std::string> TakeName(std::string_view* text) {
  std::string_view& t = *text;
  if (t.starts_with("*")) {
    t.remove_prefix(1);
    return "*";
  }
  std::string name;
  if (t.starts_with("`")) {
    for (size_t i = 1; i < t.size(); ++i) {
      if (t[i] != '`') {
        name += t[i];
      } else if (i + 1 < t.size() && t[i + 1] == '`') {
        name += '`';
        ++i;
      } else {
        t.remove_prefix(i + 1);
        return name;
      }
    }
    return std::nullopt;
  }
  size_t n = 0;
  while (n < t.size() && (std::isalnum(static_cast<unsigned char>(t[n])) || t[n] == '_' || t[n] == '$')) ++n;
  if (n == 0) return std::nullopt;
  name = t.substr(0, n);
  t.remove_prefix(n);
  return name;
}

// SQL's LIKE: % any run of characters, _ any one, \ takes the next literally.
bool Like(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '%') {
    for (size_t skip = 0; skip <= text.size(); ++skip) {
      if (Like(text.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern[0] == '\\' && pattern.size() > 1) {
    return text[0] == pattern[1] && Like(text.substr(1), pattern.substr(2));
  }
  return (pattern[0] == '_' || pattern[0] == text[0]) && Like(text.substr(1), pattern.substr(1));
}

bool Covers(const std::string& db, const std::string& table, std::string_view database) {
  if (db == "*") return true;
  if (database.empty()) return false;
  if (table == "*") return Like(database, db);
  return db == database && std::find(kTables.begin(), kTables.end(), table) != kTables.end();
}

// The privileges one GRANT line gives on the tables, or none when it gives
// nothing there or is no grant of privileges on a table or database.
std::vector<std::string> LinePrivileges(std::string_view line, std::string_view database) {
  if (!line.starts_with("GRANT ")) return {};
  line.remove_prefix(6);
  const size_t on = FindTopLevel(line, " ON ");
  const size_t to = FindTopLevel(line, " TO ");
  if (on == std::string_view::npos || (to != std::string_view::npos && to < on)) return {};  // a role

  std::string_view object = line.substr(on + 4);
  if (object.starts_with("TABLE ")) object.remove_prefix(6);
  const std::optional<std::string> db = TakeName(&object);
  if (!db || !object.starts_with(".")) return {};  // a routine, a proxy
  object.remove_prefix(1);
  const std::optional<std::string> table = TakeName(&object);
  if (!table || !Covers(*db, *table, database)) return {};

  std::vector<std::string> privileges;
  const std::string_view list = line.substr(0, on);
  for (size_t start = 0; start <= list.size();) {
    size_t comma = FindTopLevel(list, ",", start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view item = list.substr(start, comma - start);
    privileges.push_back(Upper(Trim(item.substr(0, item.find('(')))));  // without its column list
    start = comma + 1;
  }
  if (FindTopLevel(line, " WITH GRANT OPTION", on) != std::string_view::npos) privileges.push_back("GRANT OPTION");
  return privileges;
}

}  // namespace

std::vector<std::string> PrivilegesBeyondSelect(const std::vector<std::string>& grants, std::string_view database) {
  std::vector<std::string> beyond;
  for (const std::string& line : grants) {
    for (std::string& privilege : LinePrivileges(line, database)) {
      if (privilege == "SELECT" || privilege == "USAGE" || privilege.empty()) continue;
      if (std::find(beyond.begin(), beyond.end(), privilege) == beyond.end()) beyond.push_back(std::move(privilege));
    }
  }
  return beyond;
}

}  // namespace bam
