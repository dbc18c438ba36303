// Tells the service manager about the service's state: readiness, stopping
// and a one-line status, sent as datagrams of NAME=value lines to the
// AF_UNIX socket named by NOTIFY_SOCKET (a path, or "@name" for the abstract
// namespace). Without NOTIFY_SOCKET, or when the socket cannot be opened or
// reached, nothing is sent and nothing is reported: the service runs the same
// with or without a listener. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace bam {

class SystemdNotifier {
 public:
  // Reads NOTIFY_SOCKET and opens a datagram socket when it names one.
  SystemdNotifier();
  // Sends to `socket_name` (the form of NOTIFY_SOCKET); empty: sends nothing.
  explicit SystemdNotifier(std::string_view socket_name);
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  // Sends one datagram holding `assignments`, such as "READY=1" or
  // "READY=1\nSTATUS=...". Never blocks: a listener whose queue is full
  // misses it. Returns whether the socket took it.
  bool Notify(std::string_view assignments) const;

 private:
  int fd_ = -1;
  std::string address_;  // the bytes of sockaddr_un.sun_path that are used
};

}  // namespace bam
