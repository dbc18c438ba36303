// What the C library (glibc) makes of the TZ variable, to tell an operator
// when it silently falls back to UTC. glibc strips a leading ':', reads the
// zone file the rest names (an absolute path, else a path under TZDIR or
// /usr/share/zoneinfo), and failing that reads the value as a POSIX rule
// ("EST5EDT,M3.2.0,M11.1.0"); when neither works, times are UTC. The rules
// are pure; only TzWarning reads a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bam {

// The file glibc reads for the TZ value `tz` (without its leading ':'):
// `tz` itself when absolute, else `tz` under `tzdir`, or under
// /usr/share/zoneinfo when `tzdir` is empty.
std::string TzFilePath(std::string_view tz, std::string_view tzdir);

// Whether `data`, a whole file, is a zone file glibc takes: "TZif", a header
// with at least one local time type and no more flags than types, and the
// data that header announces; from version 2 on, the same again for the
// second header and its 64-bit data, which glibc reads instead.
bool IsTzifData(std::string_view data);

// Whether glibc takes `tz` as a POSIX rule rather than UTC: it starts with a
// standard-time name (three letters or more, or three or more letters,
// digits, '+' or '-' between '<' and '>') and an offset (an optional sign,
// then hours). What follows only adds daylight saving time.
bool StartsWithPosixTzRule(std::string_view tz);

// "TZ=<tz> names no time zone this system knows; times are UTC" (the value
// escaped) when `tz` is set and neither names a zone file glibc can read
// (under `tzdir`, null or empty for the default) nor is a POSIX rule; none
// for an unset or empty TZ (or a bare ':'), which glibc reads as the
// system's zone or UTC. Reads the zone file, up to 1 MiB, without blocking.
std::optional<std::string> TzWarning(const char* tz, const char* tzdir);

}  // namespace bam
