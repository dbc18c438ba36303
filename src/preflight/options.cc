/*
 * Reads the command line in one pass from left to right. ParsePreflightOptions splits each
 * argument at its first '=', fetches values through a lambda and hands times to ParseMinuteOfDay
 * and instance names to RefusedInstanceName. The first fault ends the pass, leaving in `out` what
 * earlier arguments set, so `out` is of use only after success. A repeated option overwrites its
 * earlier value.
 */
#include "preflight/options.h"

#include <fmt/format.h>

#include "service/instance.h"

namespace bam {
namespace {

Error Usage(std::string message) { return Error::New(std::move(message), ErrorCode::kInvalidArgument); }

// `s` as a number of `min_digits` to 2 digits below `limit`.
bool DigitsBelow(std::string_view s, size_t min_digits, int limit, int* value) {
  // Two digits at most keep the number at 99 or below, so the sum cannot overflow.
  if (s.size() < min_digits || s.size() > 2) return false;
  *value = 0;
  for (char c : s) {
    // Checked by hand so that signs and spaces are refused too: "+5" is no number here.
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + (c - '0');
  }
  return *value < limit;
}

// "HH:MM" or "H:MM" as minutes after midnight.
std::optional<std::chrono::minutes> ParseMinuteOfDay(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int h = 0, m = 0;
  // "7:05" gives 7 and 5, so 425 minutes; "7:5", "24:00" and "12:60" are refused. A second colon
  // ends up in the minute part, which is then too long.
  if (!DigitsBelow(text.substr(0, colon), 1, 24, &h) || !DigitsBelow(text.substr(colon + 1), 2, 60, &m)) {
    return std::nullopt;
  }
  return std::chrono::hours(h) + std::chrono::minutes(m);
}

}  // namespace

const std::string_view kPreflightUsage =
    "usage: bind-agent-monitor-check [--config FILE | --instance NAME] [--send-test] [--at HH:MM] [--version]\n"
    "                                [--help]\n"
    "\n"
    "Checks, as the service would find them, the configuration (config.yaml in the\n"
    "working directory, or FILE), the database and the schedule, and prints one line\n"
    "per finding, beginning with ok, warn or FAIL. Exit status: 0 when nothing\n"
    "failed, 1 when something did, 2 for a usage error.\n"
    "\n"
    "  --config FILE  read FILE instead of ./config.yaml\n"
    "  --instance NAME\n"
    "                 check the instance NAME of bind-agent-monitor@.service: its\n"
    "                 /etc/bind-agent-monitor/NAME/config.yaml and environment file\n"
    "  --send-test    post one test message through the webhook the alerts use\n"
    "  --at HH:MM     list the records that the first check of this UTC reset\n"
    "                 minute today would alert (nothing is posted)\n"
    "  --version      print the version and exit\n"
    "  --help         print this text and exit\n";

Error ParsePreflightOptions(std::span<const std::string_view> args, PreflightOptions* out) {
  // Kept apart because ConfigPath has a default and cannot show whether the option was given.
  bool config_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const size_t equals = arg.find('=');
    // Without '=' `equals` is npos, and substr then yields the whole argument. Only the first '='
    // splits: "--config=a=b" names the file "a=b".
    const std::string_view name = arg.substr(0, equals);
    const bool inline_value = equals != std::string_view::npos;
    // The value of an option that takes one: after '=' or the next argument.
    auto value = [&](std::string_view* v) -> Error {
      // An inline value may be empty; each option judges that itself. Otherwise the next argument
      // is taken as it stands, even with a leading dash, and `i` moves past it so that the loop
      // does not read it again.
      if (inline_value) {
        *v = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        *v = args[++i];
      } else {
        return Usage(fmt::format("option {} needs a value", name));
      }
      return Error();
    };

    if (name == "--config") {
      std::string_view v;
      if (Error err = value(&v)) return err;
      if (v.empty()) return Usage("option --config needs a file name");
      out->ConfigPath = v;
      config_given = true;
    } else if (name == "--instance") {
      std::string_view v;
      if (Error err = value(&v)) return err;
      if (const std::optional<std::string> why = RefusedInstanceName(v)) {
        return Usage(fmt::format("option --instance needs an instance name: {}", *why));
      }
      out->Instance = v;
    } else if (name == "--at") {
      std::string_view v;
      if (Error err = value(&v)) return err;
      out->At = ParseMinuteOfDay(v);
      // Tests whether there is a value, not what it is: "00:00" gives zero minutes and is valid.
      if (!out->At) return Usage(fmt::format("option --at needs a UTC time of day as HH:MM, not \"{}\"", v));
    } else if (name == "--send-test" || name == "--version" || name == "--help") {
      if (inline_value) return Usage(fmt::format("option {} takes no value", name));
      if (name == "--send-test") out->SendTest = true;
      if (name == "--version") out->Version = true;
      // Does not end the pass, so a fault in a later argument still gives a usage error instead of
      // the help text.
      if (name == "--help") out->Help = true;
    } else if (arg.starts_with("-")) {
      return Usage(fmt::format("unknown option {}", arg));
    } else {
      return Usage(fmt::format("unexpected argument \"{}\"", arg));
    }
  }
  // Checked after the loop so that the order of the two options does not matter.
  if (config_given && !out->Instance.empty()) return Usage("options --config and --instance exclude each other");
  return Error();
}

}  // namespace bam
