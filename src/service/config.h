// The service's configuration: the record `Config`, the process-wide `config`
// and `loadConfig`, which fills it once at start-up from config.yaml in the
// working directory. Single-threaded; nothing here keeps state but `config`.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "database/pool.h"
#include "database/settings.h"
#include "discord/settings.h"
#include "ha/settings.h"
#include "watch/settings.h"

namespace bam {

struct Config {
  DatabaseSettings Database;
  DiscordSettings Discord;
  HeartbeatSettings Heartbeat;
  MetricsSettings Metrics;
  HaSettings Ha;
};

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
// kConfigReadTimeout.
// Errors: "read config file: <reason>" or "parse config: <cause>".
Error loadConfig();

// Reads the file at `path` into `out` in place by the rules of loadConfig,
// the reading bounded by `timeout`.
// Errors: "read config file: open <path>: <reason>" (or "read <path>: ..."),
// code kIo; "read config file: read <path>: no writer came within 30s" (or
// "the writer did not finish within 30s") when `timeout` passes first, code
// kDeadlineExceeded; "read config file: file is larger than 1 MiB" beyond
// kMaxConfigBytes, code kInvalidArgument; "parse config: <cause>" as
// DecodeConfig gives it (config_decoder.h).
Error LoadConfigFile(const char* path, Config* out, std::chrono::milliseconds timeout = kConfigReadTimeout);

}  // namespace bam
