// The database connection settings, as the configuration file's `database`
// section gives them. No defaults and no validation: empty texts and port 0
// reach the connection as they are.
#pragma once

#include <cstdint>
#include <string>

namespace bam {

struct DatabaseSettings {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Name;
};

}  // namespace bam
