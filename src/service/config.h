// The service's configuration: the record `Config`, the process-wide `config`
// and `loadConfig`, which fills it once at start-up from config.yaml in the
// working directory.
#pragma once

#include <string_view>

#include "base/error.h"
#include "database/settings.h"
#include "discord/settings.h"

namespace bam {

struct Config {
  DatabaseSettings Database;
  DiscordSettings Discord;
};

// Written once by loadConfig on the main thread before any other thread
// exists; read only, without locks, afterwards.
extern Config config;

// Reads config.yaml from the working directory into `config`.
// Errors: "read config file: <reason>" or "parse config: <cause>".
Error loadConfig();

// Reads the file at `path` into `out` in place by the rules of loadConfig.
Error loadConfigFile(const char* path, Config& out);

// Decodes YAML `content` into `out` in place. Errors carry no prefix: the
// YAML reader's syntax error alone, or every value fault, one per line,
// each naming its line.
Error decodeConfig(std::string_view content, Config& out);

}  // namespace bam
