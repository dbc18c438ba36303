#include "support/tls_connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace bam::testing {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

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
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string reason = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("connect proxy: cannot listen on 127.0.0.1: " + reason);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread(&TlsConnectProxy::AcceptLoop, this);
}

TlsConnectProxy::~TlsConnectProxy() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept(2)
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (Tunnel& t : tunnels_) {
      if (t.done) continue;
      ::shutdown(t.client_fd, SHUT_RDWR);
      if (t.server_fd >= 0) ::shutdown(t.server_fd, SHUT_RDWR);
    }
  }
  for (Tunnel& t : tunnels_) t.thread.join();
}

std::string TlsConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TlsConnectProxy::Targets() const {
  std::lock_guard<std::mutex> hold(mu_);
  return targets_;
}

void TlsConnectProxy::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    std::lock_guard<std::mutex> hold(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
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
  sockaddr_in addr = Loopback(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  {
    std::lock_guard<std::mutex> hold(mu_);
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
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        open = n > 0 && SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  }
  std::lock_guard<std::mutex> hold(mu_);
  ::close(t->client_fd);
  if (t->server_fd >= 0) ::close(t->server_fd);
  t->done = true;
}

}  // namespace bam::testing
