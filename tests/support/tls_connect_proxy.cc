/*
 * Accepts HTTP CONNECT requests on loopback and passes bytes between the client and the requested
 * local port. AcceptLoop starts one Relay thread per client; Relay calls Open for the request and
 * the server connection, then copies data until one side ends. mu_ guards the stop flag, the
 * targets and the tunnel states. Tunnels live in a list because each thread keeps a pointer to its
 * own entry while others come and go.
 */
#include "support/tls_connect_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace bam::testing {
namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TlsConnectProxy::TlsConnectProxy() {
  if (!listener_.ok()) throw std::runtime_error("connect proxy: cannot listen on 127.0.0.1: " + listener_.error());
  acceptor_ = std::thread(&TlsConnectProxy::AcceptLoop, this);
}

TlsConnectProxy::~TlsConnectProxy() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  listener_.Shutdown();  // wakes the blocked accept(2)
  // The acceptor is joined before the tunnels are visited, so no new one can be added after this.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (Tunnel& t : tunnels_) {
      if (t.done) continue;
      ::shutdown(t.client_fd, SHUT_RDWR);
      if (t.server_fd >= 0) ::shutdown(t.server_fd, SHUT_RDWR);
    }
  }
  // Joined without mu_, because each Relay needs that lock to close its sockets and finish. The
  // shutdowns above have ended any blocking recv, send or poll.
  for (Tunnel& t : tunnels_) t.thread.join();
}

std::string TlsConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> TlsConnectProxy::Targets() const {
  std::lock_guard<std::mutex> hold(mu_);
  return targets_;
}

void TlsConnectProxy::AcceptLoop() {
  for (;;) {
    const int fd = listener_.Accept();
    std::lock_guard<std::mutex> hold(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      // done is set under mu_ as the thread's last act, so a tunnel seen as done here no longer
      // needs the lock and joining it cannot deadlock.
      if (it->done) {
        it->thread.join();
        it = tunnels_.erase(it);
      } else {
        ++it;
      }
    }
    Tunnel& t = tunnels_.emplace_back(Tunnel{fd, -1, {}, false});
    t.thread = std::thread(&TlsConnectProxy::Relay, this, &t);
  }
}

bool TlsConnectProxy::Open(Tunnel* t) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(t->client_fd, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 16 * 1024) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  // "CONNECT 127.0.0.1:443 HTTP/1.1"
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  if (head.compare(0, sp1, "CONNECT") != 0 || sp2 == std::string::npos) return false;
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard<std::mutex> hold(mu_);
    targets_.push_back(target);
  }
  const size_t colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  if (colon == std::string::npos || (host != "127.0.0.1" && host != "localhost")) {
    SendAll(t->client_fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return false;
  }
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(std::stoi(target.substr(colon + 1)));
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Stored before connect so that the destructor can shut the socket down while connect is
    // blocked. If stopping was set earlier, the destructor may have missed this socket, so the
    // tunnel gives up here; Relay closes it.
    t->server_fd = server;
    if (stopping_) return false;
  }
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    SendAll(t->client_fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return false;
  }
  return SendAll(t->client_fd, "HTTP/1.1 200 Connection established\r\n\r\n");
}

void TlsConnectProxy::Relay(Tunnel* t) {
  if (Open(t)) {
    pollfd fds[2] = {{t->client_fd, POLLIN, 0}, {t->server_fd, POLLIN, 0}};
    char buf[16 * 1024];
    bool open = true;
    while (open && ::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2 && open; ++i) {
        // A hang-up or error also sets revents; recv then returns 0 or -1 and ends the tunnel in
        // both directions. fds[1 - i] is the opposite side.
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        open = n > 0 && SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  }
  // Closing and setting done happen under one lock, so the destructor never shuts down a
  // descriptor number that the system has meanwhile given to another socket.
  std::lock_guard<std::mutex> hold(mu_);
  ::close(t->client_fd);
  if (t->server_fd >= 0) ::close(t->server_fd);
  t->done = true;
}

}  // namespace bam::testing
