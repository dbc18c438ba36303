// The names of the server's advisory locks that instances of one deployment
// share: a group that tells deployments apart, and for every check a `run`
// lock (held while an instance runs it) and a `done` lock (held for a while
// after it completed). Lower-case ASCII of at most 64 characters, so MySQL
// and MariaDB read them alike. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace bam {

// The group of a deployment: the first 12 hex digits of a SHA-256 over the
// database name, the webhook URL the alerts go to and `ha.group`. The URL is
// a secret: only this hash of it may appear anywhere.
std::string HaGroup(std::string_view database_name, std::string_view webhook_url, std::string_view group_setting);

// A check as its locks know it: the check type that names it in the records
// ("First Check") and how many minutes after the reset it runs.
struct LockedCheck {
  std::string_view check_type;
  int offset_minutes;
};

// The reset minute of `check` due at `due`: `due` minus the check's offset,
// to the minute, UTC.
WallTime ResetMinuteOf(const LockedCheck& check, WallTime due);

struct CheckLockNames {
  std::string run;   // "bam:<group>:20260101t0400z:4:run"
  std::string done;  // "bam:<group>:20260101t0400z:4:done"
};

// The locks of `check` due at `due`: keyed by its reset minute and
// its offset, since the +8 check of 04:00 and the +4 check of 04:04 fall due
// together.
CheckLockNames LockNamesFor(std::string_view group, const LockedCheck& check, WallTime due);

// A lock no other session asks for: "bam:<group>:probe:<connection_id>".
std::string ProbeLockName(std::string_view group, int64_t connection_id);

}  // namespace bam
