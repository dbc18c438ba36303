// The settings of several instances that watch one database: the
// configuration file's `ha` section. Off by default; then no lock is taken.
#pragma once

#include <chrono>
#include <string>

namespace bam {

struct HaSettings {
  bool Enabled = false;
  std::string Group;                               // part of the lock names; may be empty
  std::chrono::seconds Wait{std::chrono::minutes(15)};  // how long a standby waits for a running check
  std::chrono::seconds Hold{std::chrono::minutes(5)};   // how long a completed check stays marked done
  std::chrono::seconds SessionTimeout{30};        // the lock session's wait_timeout
};

}  // namespace bam
