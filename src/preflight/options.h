// The command line of bind-agent-monitor-check:
//   bind-agent-monitor-check [--config FILE | --instance NAME] [--send-test] [--at HH:MM] [--version] [--help]
// Pure; the caller prints the texts.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bam {

struct PreflightOptions {
  std::string ConfigPath = "config.yaml";  // relative to the working directory, as the service reads it
  std::string Instance;                    // an instance of the template unit; empty: none
  bool SendTest = false;
  std::optional<std::chrono::minutes> At;  // a UTC reset minute, as minutes after midnight
  bool Version = false;
  bool Help = false;
};

// The usage text, ending in a line feed.
extern const std::string_view kPreflightUsage;

// Reads the arguments after the program name into `out`. "--config FILE",
// "--instance NAME" and "--at HH:MM" may also be written "--config=FILE" and
// so on; --config and --instance exclude each other.
// Errors (a usage error, exit status 2): an unknown option, an argument
// that is no option, an option without its value, a value given to a flag,
// or a time that is not HH:MM (hour 00-23, minute 00-59; the hour may have
// one digit).
Error ParsePreflightOptions(std::span<const std::string_view> args, PreflightOptions* out);

}  // namespace bam
