/*
 * Relays TCP connections between a local listener and an upstream port, and lets a test freeze,
 * thaw or cut them. A single thread runs Relay and owns the links, so they need no lock. Other
 * threads reach it through Send, which leaves one command in command_, wakes the poll through an
 * eventfd and waits until applied_ shows that the command was carried out. Bytes pass through one
 * buffer per direction, and each end of stream is passed on separately.
 */
#include "support/tcp_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bam::testing {
namespace {

// Closes `fd` with a reset rather than an orderly end.
void Reset(int fd) {
  // Lingering for zero seconds makes close drop unsent data and send RST.
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close(fd);
}

// One relayed connection: side 0 the client's, side 1 the server's.
struct Link {
  int fd[2] = {-1, -1};
  std::string pending[2];   // read from side i, not yet written to the other
  bool ended[2] = {false, false};  // side i sent its end of stream
  bool closed_write[2] = {false, false};

  // A side's writing end is closed only after the other side ended and its bytes went out, so with
  // both closed nothing is left to relay.
  bool Finished() const { return closed_write[0] && closed_write[1]; }
};

// Reads what side `i` sent; false when the link failed.
bool ReadSide(Link& link, int i) {
  char buffer[65536];
  const ssize_t n = recv(link.fd[i], buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) {
    link.pending[i].append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n == 0) {
    // Only this direction is over; the other may still carry data.
    link.ended[i] = true;
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Writes what waits for side `to`; false when the link failed.
bool WriteSide(Link& link, int to) {
  // Data for one side was read from the other: for `to` = 0 it is pending[1].
  std::string& data = link.pending[1 - to];
  const ssize_t n = send(link.fd[to], data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // After a short write the rest stays for the next POLLOUT.
  data.erase(0, static_cast<size_t>(n));
  return true;
}

// Passes an end of stream on once everything before it went out.
void PassEnds(Link& link) {
  for (int i = 0; i < 2; ++i) {
    const int to = 1 - i;
    if (link.ended[i] && link.pending[i].empty() && !link.closed_write[to]) {
      shutdown(link.fd[to], SHUT_WR);
      link.closed_write[to] = true;
    }
  }
}

}  // namespace

TcpProxy::TcpProxy(int upstream_port) : upstream_port_(upstream_port) {
  if (!listener_.ok()) {
    ADD_FAILURE() << "tcp proxy: cannot listen on 127.0.0.1: " << listener_.error();
    return;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Relay(); });
}

TcpProxy::~TcpProxy() {
  if (thread_.joinable()) {
    Send(Command::kStop);
    thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

void TcpProxy::Freeze() { Send(Command::kFreeze); }
void TcpProxy::Thaw() { Send(Command::kThaw); }
void TcpProxy::Cut() { Send(Command::kCut); }

void TcpProxy::Send(Command command) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A command still in place has not been taken yet, and storing another would overwrite it. Both
  // waits share the one five-second limit.
  if (!applied_cv_.wait_until(lock, until, [&] { return command_ == Command::kNone; })) {
    ADD_FAILURE() << "tcp proxy: the relay took no command for 5 s";
    return;
  }
  command_ = command;
  // The relay needs mu_ to apply a command, so it cannot do so before the wait below releases the
  // lock. With applied_ at 4, this waits for 5.
  const uint64_t target = applied_ + 1;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) != sizeof one) ADD_FAILURE() << "tcp proxy: cannot wake the relay";
  if (!applied_cv_.wait_until(lock, until, [&] { return applied_ >= target; })) {
    ADD_FAILURE() << "tcp proxy: the relay did not apply a command within 5 s";
  }
}

void TcpProxy::Relay() {
  std::list<Link> links;
  bool frozen = false;
  auto close_link = [&](std::list<Link>::iterator it, bool reset) {
    for (int fd : it->fd) reset ? Reset(fd) : static_cast<void>(close(fd));
    --connections_;
    return links.erase(it);
  };

  for (;;) {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    // While frozen, only the wake-up is polled: the sockets stay open, but nothing is read,
    // written or accepted.
    if (!frozen) {
      fds.push_back({listener_.fd(), POLLIN, 0});
      for (Link& link : links) {
        for (int i = 0; i < 2; ++i) {
          short events = 0;
          // Input is asked for only once the last chunk has gone out, which holds back a sender
          // faster than its peer. A side that ended would be readable forever and keep poll from
          // sleeping.
          if (link.pending[i].empty() && !link.ended[i]) events |= POLLIN;
          if (!link.pending[1 - i].empty()) events |= POLLOUT;
          fds.push_back({link.fd[i], events, 0});
        }
      }
    }
    // After EINTR each revents is still 0, so the pass does nothing and polls again.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;

    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      // Reading sets the eventfd back to zero; otherwise the next poll would return at once.
      if (read(wake_fd_, &count, sizeof count) < 0) count = 0;
      std::lock_guard lock(mu_);
      switch (command_) {
        case Command::kFreeze:
          frozen = true;
          break;
        case Command::kThaw:
          frozen = false;
          break;
        case Command::kCut:
          for (auto it = links.begin(); it != links.end();) it = close_link(it, true);
          break;
        case Command::kStop:
          // Closes without forcing a reset, unlike kCut. The return skips the shared lines below,
          // so the command is acknowledged here.
          for (auto it = links.begin(); it != links.end();) it = close_link(it, false);
          command_ = Command::kNone;
          ++applied_;
          applied_cv_.notify_all();
          return;
        case Command::kNone:
          break;
      }
      command_ = Command::kNone;
      ++applied_;
      applied_cv_.notify_all();
      // The links may have changed: poll again before reading any.
      continue;
    }
    if (frozen) continue;

    // Entries 0 and 1 are the wake-up and the listener, then come two per link in list order: the
    // second link has 4 and 5. New links join only after this loop, so list and entries match.
    size_t slot = 2;
    for (auto it = links.begin(); it != links.end(); slot += 2) {
      bool ok = true;
      for (int i = 0; i < 2 && ok; ++i) {
        const short revents = fds[slot + i].revents;
        if (revents & POLLOUT) ok = WriteSide(*it, i);
        // poll reports POLLHUP and POLLERR unasked; the read finds out whether they mean an end or
        // a failure.
        if (ok && (revents & (POLLIN | POLLHUP | POLLERR))) ok = ReadSide(*it, i);
      }
      if (ok) PassEnds(*it);
      // A failed link is reset on both sides, a finished one closed normally. `slot` moves on even
      // when the link is erased, since its entries remain in `fds`.
      it = (!ok || it->Finished()) ? close_link(it, !ok) : std::next(it);
    }

    if (fds[1].revents & POLLIN) {
      const int client = listener_.Accept(SOCK_NONBLOCK);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in upstream = LoopbackAddress(upstream_port_);
      if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
        if (server >= 0) close(server);
        Reset(client);
        continue;
      }
      // Set only now, so that connect above waits for its outcome.
      fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
      Link& link = links.emplace_back();
      link.fd[0] = client;
      link.fd[1] = server;
      ++connections_;
    }
  }
}

}  // namespace bam::testing
