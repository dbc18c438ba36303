// A TCP proxy for tests, on 127.0.0.1 on a free port, in front of a server
// on 127.0.0.1: every connection it accepts is relayed both ways to a new
// connection to the server, on one thread of its own that blocks in poll.
// Freeze stops all forwarding in both directions and accepts nothing (the
// connections stay open, new ones wait in the listen backlog), as a host
// whose link went silent; Thaw resumes. Cut resets every connection on both
// sides (RST), as a server that went away; later connections are relayed.
// The controls return once the relay has applied them. The destructor stops
// the thread and closes every socket. Runs inside the test process, so it
// ends with it, whatever way the test ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "support/loopback_listener.h"

namespace bam::testing {

class TcpProxy {
 public:
  explicit TcpProxy(int upstream_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  bool ok() const { return listener_.ok(); }
  int port() const { return listener_.port(); }

  void Freeze();
  void Thaw();
  void Cut();
  // Relayed connections open now.
  int Connections() const { return connections_.load(); }

 private:
  enum class Command { kNone, kFreeze, kThaw, kCut, kStop };
  // Hands `command` to the relay and waits (up to 5 s) until it is applied.
  void Send(Command command);
  void Relay();

  const int upstream_port_;
  LoopbackListener listener_{ListenOptions{.backlog = 64, .nonblocking = true}};
  int wake_fd_ = -1;  // an eventfd: a command is waiting
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::condition_variable applied_cv_;
  Command command_ = Command::kNone;  // guarded by mu_
  uint64_t applied_ = 0;              // commands applied, guarded by mu_
  std::thread thread_;
};

}  // namespace bam::testing
