/*
 * Turns the text of an environment file into pairs of name and value, in file order and with
 * duplicates kept. Reading loads the whole file and hands it to the parser, which stops at the
 * first bad line; the entries before it are already in the output then.
 */
#include "preflight/environment_file.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/file_error.h"

namespace bam {
namespace {

std::string_view Trim(std::string_view s) {
  // The carriage return counts as blank so that files with CRLF line ends parse alike.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsVariableName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// `value` without its quotes, where it is quoted whole.
std::string Unquoted(std::string_view value) {
  // Without the size test a lone quote would match itself and size() - 2 below would wrap around.
  if (value.size() < 2 || value.front() != value.back() || (value.front() != '"' && value.front() != '\'')) {
    return std::string(value);
  }
  const bool doubled = value.front() == '"';
  value = value.substr(1, value.size() - 2);
  if (!doubled) return std::string(value);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Inside double quotes a\"b gives a"b; a backslash at the very end has nothing to take and
    // stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

Error ParseEnvironmentFile(const std::string& text, EnvironmentEntries* out) {
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    // Split at the first equals sign, so A=b=c gives A the value b=c.
    const size_t equals = trimmed.find('=');
    const std::string_view name = equals == std::string_view::npos ? trimmed : Trim(trimmed.substr(0, equals));
    if (equals == std::string_view::npos || !IsVariableName(name)) {
      return Errorf(ErrorCode::kInvalidArgument, "line {}: not an assignment NAME=value", number);
    }
    out->emplace_back(std::string(name), Unquoted(Trim(trimmed.substr(equals + 1))));
  }
  return Error();
}

Error ReadEnvironmentFile(const std::string& path, EnvironmentEntries* out) {
  std::ifstream in(path);
  if (!in) return FileError("open", path.c_str(), errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (Error err = ParseEnvironmentFile(text.str(), out)) return Error::Wrap(path, err);
  return Error();
}

}  // namespace bam
