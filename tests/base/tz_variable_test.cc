// The TZ values glibc cannot read as a time zone. Each case is also handed
// to glibc itself (TZ and TZDIR set in this process for the moment of the
// case, then restored), whose offset must show what the case claims: UTC
// exactly where the warning says so.
#include "base/tz_variable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/subprocess.h"

namespace bam {
namespace {

constexpr char kZoneInfo[] = "/usr/share/zoneinfo/";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets (or, given null, removes) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }

 private:
  void Set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }
  const char* name_;
  std::optional<std::string> old_;
};

// glibc's offset from UTC, in hours, at 2025-07-01 12:00 UTC under `tz`.
long GlibcJulyOffsetHours(const char* tz, const char* tzdir) {
  // glibc reads the zone again only when TZ's value changes: TZ goes to
  // another value first and stays there until TZDIR is set, so that `tz` is
  // read under `tzdir` even when the process started with that same TZ.
  ScopedEnv reset("TZ", "XYZ0");
  ScopedEnv dir("TZDIR", tzdir);
  ScopedEnv zone("TZ", tz);
  const std::time_t july = 1751371200;
  std::tm tm{};
  ::localtime_r(&july, &tm);
  return tm.tm_gmtoff / 3600;
}

struct TzCase {
  const char* name;
  const char* tz;      // null: unset
  std::string tzdir;   // empty: unset; "{scratch}" stands for the scratch folder
  const char* shown;   // null: no warning; else TZ as the warning shows it
  long july_hours;     // glibc's offset in July
};

TEST(TzWarningTest, WarnsExactlyWhereGlibcFallsBackToUtc) {
  // A zone folder of its own: a good zone, and files that only look like one.
  testing::ScratchDir scratch;
  const std::string jakarta = ReadAll(std::string(kZoneInfo) + "Asia/Jakarta");
  const std::string berlin = ReadAll(std::string(kZoneInfo) + "Europe/Berlin");
  ASSERT_FALSE(jakarta.empty());
  ASSERT_GT(berlin.size(), 1200u);
  std::filesystem::create_directories(scratch.path() + "/Good");
  std::filesystem::create_directories(scratch.path() + "/Bad");
  scratch.Write("Good/Zone", jakarta);
  scratch.Write("Bad/Text", "this is no zone file\n");
  scratch.Write("Bad/CutInFirstData", berlin.substr(0, 60));
  scratch.Write("Bad/CutInSecondData", berlin.substr(0, 1200));  // its 64-bit part, which glibc reads

  const std::string missing = scratch.path() + "/no-such-folder";
  const TzCase cases[] = {
      {"unset", nullptr, "", nullptr, 0},
      {"empty", "", "", nullptr, 0},
      {"bare colon", ":", "", nullptr, 0},
      {"zone name", "Asia/Jakarta", "", nullptr, 7},
      {"with a colon", ":Asia/Jakarta", "", nullptr, 7},
      {"absolute path", "/usr/share/zoneinfo/Asia/Jakarta", "", nullptr, 7},
      {"under TZDIR", "Good/Zone", "{scratch}", nullptr, 7},
      {"misspelt", "Europe/Berln", "", "Europe/Berln", 0},
      {"unknown", "Nowhere/Atlantis", "", "Nowhere/Atlantis", 0},
      {"a folder", "Europe", "", "Europe", 0},
      {"missing zone folder", "Asia/Jakarta", missing, "Asia/Jakarta", 0},
      {"not a zone file", "Bad/Text", "{scratch}", "Bad/Text", 0},
      {"cut in its first data", "Bad/CutInFirstData", "{scratch}", "Bad/CutInFirstData", 0},
      {"cut in its second data", "Bad/CutInSecondData", "{scratch}", "Bad/CutInSecondData", 0},
      {"missing absolute path", "/nonexistent/Asia/Jakarta", "", "/nonexistent/Asia/Jakarta", 0},
      {"controls escaped", "Europe/Berln\x1b[2J", "", "Europe/Berln\\x1b[2J", 0},
      // POSIX rules, with no zone file of that name to be found.
      {"UTC0", "UTC0", missing, nullptr, 0},
      {"rule with daylight saving time", "EST5EDT,M3.2.0,M11.1.0", missing, nullptr, -4},
      {"quoted name", "<+07>-7", missing, nullptr, 7},
      {"east of Greenwich", "JST-9", missing, nullptr, 9},
      {"name without an offset", "EST", missing, "EST", 0},
      {"quoted name too short", "<+7>-7", missing, "<+7>-7", 0},
      {"sign without hours", "EST+", missing, "EST+", 0},
  };
  for (const TzCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tzdir = c.tzdir == "{scratch}" ? scratch.path() : c.tzdir;
    const char* dir = tzdir.empty() ? nullptr : tzdir.c_str();
    const std::optional<std::string> warning = TzWarning(c.tz, dir);
    if (c.shown == nullptr) {
      EXPECT_EQ(warning, std::nullopt);
    } else {
      EXPECT_EQ(warning, std::string("TZ=") + c.shown + " names no time zone this system knows; times are UTC");
    }
    if (c.tz != nullptr) {  // unset: the host's zone
      EXPECT_EQ(GlibcJulyOffsetHours(c.tz, dir), c.july_hours);
    }
  }
}

}  // namespace
}  // namespace bam
