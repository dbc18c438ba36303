// TCP on 127.0.0.1 for the test servers, proxies and tests: the loopback
// address of a port, a port that nothing listens on, and a listening socket
// on a free (or a chosen) port. The listener's socket and every socket it
// accepts are close-on-exec; the destructor closes the listener. Nothing
// here starts a thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace bam::testing {

// 127.0.0.1:`port` (0: any free port), for sockets a test binds or dials.
sockaddr_in LoopbackAddress(int port);

// A TCP port on 127.0.0.1 that nothing listens on: one just given up. A
// failure to find one is a test failure (and gives 0).
uint16_t ClosedLoopbackPort();

struct ListenOptions {
  uint16_t port = 0;  // 0: a free port
  int backlog = 16;
  // SO_REUSEADDR, so that a port given again is taken at once although
  // connections of its last listener still linger.
  bool reuse_address = false;
  // For a listener that is polled beside other sockets: Accept then never
  // blocks.
  bool nonblocking = false;
};

class LoopbackListener {
 public:
  // Binds and listens; on failure ok() is false and error() says why.
  explicit LoopbackListener(const ListenOptions& options = {});
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The strerror text of the step that failed; empty when ok().
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

  // The next connection, with `flags` (SOCK_NONBLOCK) beside close-on-exec,
  // or -1: after Shutdown, on an error, or (nonblocking) when none waits.
  // An interrupted call or a connection aborted in the queue is retried.
  int Accept(int flags = 0) const;
  // Wakes a thread blocked in Accept, which returns -1 then and from then
  // on. The socket stays open until the destructor.
  void Shutdown();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace bam::testing
