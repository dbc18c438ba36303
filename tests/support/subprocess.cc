/*
 * Forks a child and lets reader threads drain its output pipes into strings. mu_ guards the texts
 * and their eof flags, and grew_ announces each change, so a waiting test sees output as it
 * arrives. The child's end is noticed through a pidfd and collected with waitpid; reaped_ then
 * stops further signals and gives the exit status its meaning. ScratchDir stands apart and ties a
 * temporary folder to an object's lifetime.
 */
#include "support/subprocess.h"

#include "support/log_records.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace bam::testing {

Subprocess::Subprocess(const SubprocessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (options.stderr_unread) {
    ::close(err_pipe[0]);
    err_pipe[0] = -1;
    // No reader thread will run for this stream, so its end is noted now; otherwise Wait would sit
    // out its whole grace time for it.
    err_.eof = true;
  }

  // Everything the child needs is prepared before fork: the child only calls
  // async-signal-safe functions.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string& u : options.unset) drop = drop || u == name;
    // An inherited entry that options.env sets anew is dropped, so that the child gets one value:
    // with HOME=/b in options.env, an inherited HOME=/a goes.
    for (const std::string& s : options.env) drop = drop || s.substr(0, s.find('=')) == name;
    if (!drop) env_strings.push_back(entry);
  }
  for (const std::string& s : options.env) env_strings.push_back(s);
  std::vector<char*> envp;
  // The pointers lead into env_strings itself, so it must not change before execve; the same holds
  // for argv and arg_strings.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{options.binary};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child starts with default signal dispositions and an empty mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Exit code 126 tells of a failed chdir, 127 of a failed execve.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // A pidfd becomes readable when the process ends, which lets Wait use poll with a timeout.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  out_.reader = std::thread([this, fd = out_pipe[0]] { ReadLoop(fd, &out_); });
  if (err_pipe[0] >= 0) err_.reader = std::thread([this, fd = err_pipe[0]] { ReadLoop(fd, &err_); });
}

Subprocess::~Subprocess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  // The readers use this object's members, so they must end before those go. Each join lasts until
  // the last write end of its pipe is closed.
  for (Stream* stream : {&out_, &err_}) {
    if (stream->reader.joinable()) stream->reader.join();
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

// read reports the end only when no write end is open any more, which is why the parent closes its
// own copies after the fork.
void Subprocess::ReadLoop(int fd, Stream* stream) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken after read returns, so that a quiet child does not keep others from the text.
    std::lock_guard<std::mutex> hold(mu_);
    if (n <= 0) {
      stream->eof = true;
      grew_.notify_all();
      break;
    }
    stream->text.append(buf, static_cast<size_t>(n));
    grew_.notify_all();
  }
  ::close(fd);
}

void Subprocess::Signal(int signo) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) ::kill(pid_, signo);
}

bool Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return true;
  pollfd p{pidfd_, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // After EINTR the time left is worked out anew. It is kept from going below 0, since poll
    // takes a negative timeout as no limit.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) break;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
  if (::waitpid(pid_, &status_, 0) != pid_) return false;
  reaped_ = true;
  // The child's output is complete once the pipes reach their end (a
  // grandchild could hold them open, so wait a bounded time only).
  std::unique_lock<std::mutex> hold(mu_);
  // The result does not matter here: the child has ended even if a pipe is still open.
  grew_.wait_for(hold, std::chrono::seconds(5), [this] { return out_.eof && err_.eof; });
  return true;
}

bool Subprocess::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout, int count) {
  const std::string& text = err_.text;
  auto enough = [&] {
    int found = 0;
    // Going on from pos + 1 counts overlapping finds too: "aa" is in "aaa" twice.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
      if (++found >= count) return true;
    }
    return false;
  };
  std::unique_lock<std::mutex> hold(mu_);
  // At the stream's end no more text can come, so the wait stops early; enough() then decides, as
  // eof alone is no success.
  return grew_.wait_for(hold, timeout, [&] { return enough() || err_.eof; }) && enough();
}

bool Subprocess::exited() const { return reaped_ && WIFEXITED(status_); }
// Means something only while exited() holds; for a child ended by a signal, ask term_signal().
int Subprocess::exit_code() const { return WEXITSTATUS(status_); }
bool Subprocess::signaled() const { return reaped_ && WIFSIGNALED(status_); }
int Subprocess::term_signal() const { return WTERMSIG(status_); }

std::string Subprocess::Stderr() {
  std::lock_guard<std::mutex> hold(mu_);
  return err_.text;
}

std::string Subprocess::Stdout() {
  std::lock_guard<std::mutex> hold(mu_);
  return out_.text;
}

std::vector<std::string> Subprocess::Messages() { return SplitRecords(Stderr()); }

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  // Not "bam-test-": its random part may begin with "pw", and the service
  // rightly masks the test login's password "bam-test-pw" in a path of it.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bam-scratch-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code, a failed removal is reported here instead of thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::Write(const std::string& name, std::string_view content) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace bam::testing
