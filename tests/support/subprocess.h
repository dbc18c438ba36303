// Runs a program as a child process for tests: its standard output and
// standard error are collected in memory, signals can be sent to it, and
// every wait is bounded.
// The destructor kills the child by its pid (SIGKILL) if it is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bam::testing {

struct SubprocessOptions {
  std::string binary;
  std::vector<std::string> args;
  std::string cwd;                // empty: the test's own
  std::vector<std::string> env;   // "NAME=value" entries set in the child
  std::vector<std::string> unset; // names removed from the child's environment
  // Standard error is a pipe whose reading end is already closed: every
  // write to it fails (EPIPE, or SIGPIPE unless ignored). Nothing is collected.
  bool stderr_unread = false;
};

class Subprocess {
 public:
  explicit Subprocess(const SubprocessOptions& options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo);
  // Waits up to `timeout` for the child to end. Returns whether it ended.
  bool Wait(std::chrono::milliseconds timeout);
  // Waits up to `timeout` until standard error holds `needle` `count` times.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout, int count = 1);

  // Valid after Wait returned true.
  bool exited() const;
  int exit_code() const;
  bool signaled() const;
  int term_signal() const;

  // Everything written to standard error, or standard output, so far.
  std::string Stderr();
  std::string Stdout();
  // The messages of the records on standard error (stamps removed).
  std::vector<std::string> Messages();

 private:
  // The child's two output streams.
  struct Stream {
    std::thread reader;
    std::string text;
    bool eof = false;
  };
  void ReadLoop(int fd, Stream* stream);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::mutex mu_;
  std::condition_variable grew_;
  Stream out_;
  Stream err_;
};

// A fresh scratch directory under $TMPDIR (or /tmp), removed with its content
// on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` inside the directory.
  void Write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace bam::testing
