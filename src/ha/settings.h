// The settings of several instances that watch one database: the
// configuration file's `ha` section. Off by default; then no lock is taken.
#pragma once

#include <chrono>
#include <string>

#include "config/keys.h"

namespace bam {

struct HaSettings {
  bool Enabled = false;
  std::string Group;                                    // part of the lock names; may be empty
  std::chrono::seconds Wait{std::chrono::minutes(15)};  // how long a standby waits for a running check
  std::chrono::seconds Hold{std::chrono::minutes(5)};   // how long a completed check stays marked done
  std::chrono::seconds SessionTimeout{30};              // the lock session's wait_timeout
};

inline const SettingKey<HaSettings> kHaKeys[] = {
    {"enabled", &HaSettings::Enabled, "several instances share the checks through the database server's locks"},
    {"group", &HaSettings::Group, "a text that sets one deployment's locks apart from another's on the same server"},
    {"wait", &HaSettings::Wait, "how long a standby waits for an instance that is running a check"},
    {"hold", &HaSettings::Hold, "how long a completed check stays marked done"},
    // The server takes a wait_timeout in whole seconds from 1 on.
    {"session_timeout", &HaSettings::SessionTimeout,
     "the lock session's `wait_timeout`: how soon a silent instance loses its locks", std::chrono::seconds(1)},
};

}  // namespace bam
