/*
 * Opens TCP sockets on the loopback address; with port 0 the kernel picks a port, which
 * getsockname then reports. A listener stores its descriptor only once every step has worked, so
 * after a failure fd_ stays -1 and error_ has the reason.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace bam::testing {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

uint16_t ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  // The chain stops at the first step that fails, so errno still belongs to that step.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port on 127.0.0.1: " << std::strerror(errno);
    addr.sin_port = 0;
  }
  // The socket was bound but never listened, so connections to the port are refused.
  if (fd >= 0) ::close(fd);
  return ntohs(addr.sin_port);
}

LoopbackListener::LoopbackListener(const ListenOptions& options) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in addr = LoopbackAddress(options.port);
  socklen_t len = sizeof addr;
  const int one = 1;
  if (fd < 0 || (options.reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, options.backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before close, which may overwrite errno.
    error_ = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::Accept(int flags) const {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | flags);
    // Only an interrupted call or an aborted connection loops; EAGAIN on a nonblocking listener
    // returns -1.
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) return fd;
  }
}

void LoopbackListener::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace bam::testing
