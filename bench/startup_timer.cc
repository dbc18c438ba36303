// startup_timer: times the start of a process up to a given log line. It
// forks and execs COMMAND with standard output and error on one pipe, reads
// the pipe in blocks, and takes the time on the monotonic clock from just
// before the fork to the moment a line ending in TEXT has arrived. Then it
// sends SIGTERM, reads the rest, waits for the exit and prints
// "<microseconds> <exit status>". Waits are bounded: 10 s for the line, 60 s
// for the exit (then SIGKILL). Built and run by scripts/bench.
//
//   startup_timer TEXT COMMAND [ARG...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

long long NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Reads what the pipe holds into `out` within `timeout_ms`; false at EOF,
// an error or the time-out.
bool ReadSome(int fd, std::string& out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_timer TEXT COMMAND [ARG...]\n");
    return 2;
  }
  const std::string line_end = std::string(argv[1]) + "\n";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("startup_timer: pipe");
    return 1;
  }

  const long long start = NowMicros();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("startup_timer: fork");
    return 1;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execvp(argv[2], argv + 2);
    std::perror("startup_timer: exec");
    _exit(127);
  }
  close(fds[1]);

  std::string output;
  long long reached = -1;
  const long long give_up = start + 10 * 1000000LL;
  while (reached < 0) {
    const long long left = give_up - NowMicros();
    if (left <= 0 || !ReadSome(fds[0], output, static_cast<int>(left / 1000) + 1)) break;
    if (output.find(line_end) != std::string::npos) reached = NowMicros();
  }

  kill(pid, SIGTERM);
  const long long kill_at = NowMicros() + 60 * 1000000LL;
  while (NowMicros() < kill_at && ReadSome(fds[0], output, 1000)) {
  }
  // The pipe has ended, so the process is on its way out.
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && NowMicros() < kill_at) usleep(1000);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(fds[0]);

  if (reached < 0) {
    std::fprintf(stderr, "startup_timer: no line ending in \"%s\" within 10 s; the output:\n%s", argv[1],
                 output.c_str());
    return 1;
  }
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%lld %d\n", reached - start, exit_status);
  return 0;
}
