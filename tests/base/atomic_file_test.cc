/*
 * Runs WriteFileAtomically in a fresh scratch directory for each test and looks at the result from
 * outside. Read fetches the target's bytes and Names lists the folder, so a test can check both
 * the new content and that no temporary stays behind. The failure cases compare whole error
 * messages, which pins how the temporary is named and which path an error quotes.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace bam {
namespace {

// A file that can't be opened reads as an empty string, so a moment with no target in place would
// show up in the reader test as a read of 0 bytes.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in `folder`, "." and ".." left out.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

TEST(WriteFileAtomicallyTest, ReplacesTheFileWithTheModeAskedAndLeavesNothingElse) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/bam.prom";
  // Under this umask a mode passed to open alone would end as 0644 & ~077 = 0600, so the 0644
  // expected below has to be set regardless of the umask.
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(WriteFileAtomically(path, "first\n", 0644).ok());
  ASSERT_TRUE(WriteFileAtomically(path, "second\n", 0644).ok());
  ::umask(old_umask);
  EXPECT_EQ(Read(path), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by the collector whatever the service's umask";
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"bam.prom"});
}

// A reader that looks while the file is rewritten again and again sees one
// whole version or the other, never a part.
TEST(WriteFileAtomicallyTest, AReaderNeverSeesAPartlyWrittenFile) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/bam.prom";
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_TRUE(WriteFileAtomically(path, a, 0644).ok());
  std::atomic<bool> done = false;
  std::thread writer([&] {
    // Even rounds write b and odd ones a; the file starts as a, so each round changes the content.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(WriteFileAtomically(path, i % 2 ? a : b, 0644).ok());
    done = true;
  });
  int reads = 0;
  while (!done && reads < 100000) {
    const std::string seen = Read(path);
    ASSERT_TRUE(seen == a || seen == b) << "a read saw " << seen.size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

TEST(WriteFileAtomicallyTest, FailuresNameTheFileAndLeaveNoTemporary) {
  testing::ScratchDir dir;
  const Error missing = WriteFileAtomically(dir.path() + "/no/such/bam.prom", "x", 0644);
  // The temporary sits beside its target, since a rename can't cross file systems; for process
  // 4321 it is ".bam.prom.4321.tmp".
  EXPECT_EQ(missing.message(), "open " + dir.path() + "/no/such/.bam.prom." + std::to_string(::getpid()) +
                                   ".tmp: no such file or directory");
  EXPECT_TRUE(missing.Is(ErrorCode::kIo));
  // A folder where the target is: the rename fails, the temporary goes.
  ASSERT_EQ(::mkdir((dir.path() + "/taken").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/taken/x").c_str(), 0755), 0);
  const Error taken = WriteFileAtomically(dir.path() + "/taken", "x", 0644);
  EXPECT_EQ(taken.message(), "rename " + dir.path() + "/taken: is a directory");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace bam
