#include "base/signal_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace bam {
namespace {

int slot_pipe[2] = {-1, -1};
std::atomic<bool> slot_taken{false};

// Async-signal-safe: an atomic exchange and one write(2).
void OnSignal(int signo) {
  if (slot_taken.exchange(true)) return;
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(slot_pipe[1], &byte, 1);
  errno = saved_errno;
}

}  // namespace

SignalQueue& SignalQueue::Subscribe(std::initializer_list<int> signals) {
  static SignalQueue queue;
  if (::pipe2(slot_pipe, O_CLOEXEC) != 0) std::abort();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int signo : signals) ::sigaction(signo, &action, nullptr);
  return queue;
}

int SignalQueue::Wait() {
  // poll(2) first: unlike read(2) it is never restarted after a handler, so a
  // handler that a tool (ThreadSanitizer) defers to the end of the call still
  // gets to fill the slot before we look again.
  pollfd slot{slot_pipe[0], POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&slot, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) std::abort();  // the pipe is ours alone; anything else is a bug
    unsigned char byte = 0;
    const ssize_t n = ::read(slot_pipe[0], &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    std::abort();
  }
}

}  // namespace bam
