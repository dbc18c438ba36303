// A forward proxy for tests of TLS through a proxy: on 127.0.0.1 (ephemeral
// port) it takes "CONNECT host:port" and relays bytes both ways to that port
// on 127.0.0.1; a tunnel to any other host is refused with 403. It records
// each CONNECT target. One thread accepts, one thread relays each tunnel; the
// destructor closes every socket and joins every thread.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace bam::testing {

class TlsConnectProxy {
 public:
  TlsConnectProxy();
  ~TlsConnectProxy();
  TlsConnectProxy(const TlsConnectProxy&) = delete;
  TlsConnectProxy& operator=(const TlsConnectProxy&) = delete;

  uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>", the form proxy variables take.
  std::string Url() const;
  // The host:port of each CONNECT request, in order.
  std::vector<std::string> Targets() const;

 private:
  struct Tunnel {
    int client_fd;
    int server_fd = -1;
    std::thread thread;
    bool done = false;
  };

  void AcceptLoop();
  void Relay(Tunnel* tunnel);
  // Reads the CONNECT request and opens the tunnel; false when refused.
  bool Open(Tunnel* tunnel);

  LoopbackListener listener_{ListenOptions{.backlog = 16}};
  std::thread acceptor_;

  mutable std::mutex mu_;
  bool stopping_ = false;
  std::list<Tunnel> tunnels_;
  std::vector<std::string> targets_;
};

}  // namespace bam::testing
