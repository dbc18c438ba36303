// The service's configuration: the record `Config` of every subsystem's
// settings section, the table of its keys, the process-wide `config` and
// `loadConfig`, which fills it once at start-up from config.yaml in the
// working directory. Single-threaded; nothing here keeps state but `config`.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/decoder.h"
#include "database/pool.h"
#include "database/settings.h"
#include "discord/settings.h"
#include "ha/settings.h"
#include "service/instance.h"
#include "watch/settings.h"

namespace bam {

struct Config {
  DatabaseSettings Database;
  DiscordSettings Discord;
  HeartbeatSettings Heartbeat;
  MetricsSettings Metrics;
  HaSettings Ha;
  InstanceSettings Instance;
};

// Every key of the file: the sections in the order of Config, each section's
// keys in the order its settings record lists them.
const KeyTable<Config>& ConfigKeys();

// Written once by loadConfig on the main thread before any other thread
// exists; read only, without locks, afterwards.
extern Config config;

// The largest configuration file read.
inline constexpr size_t kMaxConfigBytes = 1024 * 1024;

// How long reading the file may take: the start-up deadline that also
// bounds opening the database. Only a FIFO can take that long, when no
// writer comes or the one that came does not finish.
inline constexpr std::chrono::milliseconds kConfigReadTimeout = Pool::kOpenTimeout;

// Reads config.yaml from the working directory into `config`, within
// kConfigReadTimeout; the keys ConfigKeys does not know go into
// `unknown_keys`, when given (UnknownKeys' names).
// Errors: "read config file: <reason>" or "parse config: <cause>".
Error loadConfig(std::vector<std::string>* unknown_keys = nullptr);

// Decodes the first YAML document of `content` into `out` in place by
// ConfigKeys (DecodeKeys in config/decoder.h): settings the document gives
// replace those in `out`, the others stay; the keys it does not know go into
// `unknown_keys`, when given. On error `out` is left unchanged.
Error DecodeConfig(std::string_view content, Config* out, std::vector<std::string>* unknown_keys = nullptr);

// The record of one key the file holds that no setting has, for the log:
// "[WARN] Unknown configuration key discord.notify_check_failure (ignored)".
std::string UnknownKeyRecord(std::string_view key);

// Reads the file at `path` into `out` in place by the rules of loadConfig,
// the reading bounded by `timeout`.
// Errors: "read config file: open <path>: <reason>" (or "read <path>: ..."),
// code kIo; "read config file: read <path>: no writer came within 30s" (or
// "the writer did not finish within 30s") when `timeout` passes first, code
// kDeadlineExceeded; "read config file: file is larger than 1 MiB" beyond
// kMaxConfigBytes, code kInvalidArgument; "parse config: <cause>" as
// DecodeConfig gives it.
Error LoadConfigFile(const char* path, Config* out, std::vector<std::string>* unknown_keys = nullptr,
                     std::chrono::milliseconds timeout = kConfigReadTimeout);

}  // namespace bam
