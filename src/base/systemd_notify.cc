/*
 * Checks the socket name and opens the socket once, at construction; each Notify then sends one
 * datagram to the stored address without connecting. fd_ stays negative when the name is refused
 * or the socket fails, and Notify tests that first. Interrupted sends are repeated.
 */
#include "base/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace bam {
namespace {

std::string_view EnvSocketName() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  // A string_view cannot be made from a null pointer, so an unset variable becomes the empty name,
  // which the constructor turns away.
  return name != nullptr ? name : "";
}

}  // namespace

SystemdNotifier::SystemdNotifier() : SystemdNotifier(EnvSocketName()) {}

SystemdNotifier::SystemdNotifier(std::string_view socket_name) {
  // Only absolute paths and abstract names; anything else is not a socket
  // the service manager would hand out.
  if (socket_name.size() < 2 || (socket_name[0] != '/' && socket_name[0] != '@')) return;
  if (socket_name.size() > sizeof(sockaddr_un::sun_path)) return;
  address_ = std::string(socket_name);
  // An abstract address starts with a zero byte, so "@name" keeps its length of 5 and only its
  // first byte changes.
  if (address_[0] == '@') address_[0] = '\0';
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

SystemdNotifier::~SystemdNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

bool SystemdNotifier::Notify(std::string_view assignments) const {
  if (fd_ < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // Counts just the bytes in use: in an abstract name, trailing zeros would be part of the name.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  ssize_t sent;
  do {
    sent = ::sendto(fd_, assignments.data(), assignments.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                    addr_len);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(assignments.size());
}

}  // namespace bam
