// The names of the locks that instances of one deployment share.
#include "ha/lock_names.h"

#include <gtest/gtest.h>

#include "database/lock_session.h"
#include "support/manual_clock.h"

namespace bam {
namespace {

constexpr LockedCheck kFirst{"First Check", 4};
constexpr LockedCheck kSecond{"Second Check", 8};

using testing::UtcAt;

TEST(LockNamesTest, EachCheckIsKeyedByItsResetMinuteAndOffset) {
  struct Case {
    std::string what;
    LockedCheck check;
    WallTime due;
    std::string run;
  };
  const Case cases[] = {
      {"first check of 04:00", kFirst, UtcAt(2026, 1, 1, 4, 4, 0), "bam:g:20260101t0400z:4:run"},
      {"second check of 04:00", kSecond, UtcAt(2026, 1, 1, 4, 8, 0), "bam:g:20260101t0400z:8:run"},
      // Due with the one above, a check of its own.
      {"first check of 04:04", kFirst, UtcAt(2026, 1, 1, 4, 8, 0), "bam:g:20260101t0404z:4:run"},
      {"across midnight and the year", kFirst, UtcAt(2026, 1, 1, 0, 2, 0), "bam:g:20251231t2358z:4:run"},
      {"seconds of the due instant dropped", kSecond, UtcAt(2026, 3, 9, 23, 8, 59), "bam:g:20260309t2300z:8:run"},
  };
  for (const Case& c : cases) {
    const CheckLockNames names = LockNamesFor("g", c.check, c.due);
    EXPECT_EQ(names.run, c.run) << c.what;
    EXPECT_EQ(names.done, c.run.substr(0, c.run.size() - 3) + "done") << c.what;
  }
}

TEST(LockNamesTest, GroupIsAShortStableHashOfTheDeployment) {
  const std::string url = "https://discord.com/api/webhooks/123/Secret-Token";
  const std::string group = HaGroup("bindagents", url, "");
  // Instances of different versions must agree on it.
  EXPECT_EQ(group, "58d76b6fd83b");
  EXPECT_NE(HaGroup("bindagents2", url, ""), group);
  EXPECT_NE(HaGroup("bindagents", url + "x", ""), group);
  EXPECT_NE(HaGroup("bindagents", url, "eu"), group);
  // Parts do not run into each other.
  EXPECT_NE(HaGroup("ab", "c", ""), HaGroup("a", "bc", ""));
  EXPECT_NE(HaGroup("a", "", "b"), HaGroup("a", "b", ""));

  // The longest names are still names the lock session sends.
  const CheckLockNames names = LockNamesFor(group, kSecond, UtcAt(2026, 12, 31, 23, 59, 0));
  EXPECT_TRUE(IsLockName(names.done)) << names.done;
  EXPECT_LE(names.done.size(), 64u);
  EXPECT_TRUE(IsLockName(ProbeLockName(group, INT64_MAX)));
}

}  // namespace
}  // namespace bam
