// The tests' TCP proxy on its own: it relays both ways, a freeze holds
// every byte back while the connection stays open, a cut resets both sides.
#include "support/tcp_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_listener.h"

namespace bam {
namespace {

using testing::LoopbackAddress;
using testing::TcpProxy;

// What arrives on `fd` within `timeout_ms`: the bytes, "" at the end of the
// stream, "<reset>" for a reset, "<nothing>" when nothing came.
std::string Receive(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) == 0) return "<nothing>";
  char buffer[256];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) return errno == ECONNRESET ? "<reset>" : "<error>";
  return std::string(buffer, static_cast<size_t>(n));
}

void SendText(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

class TcpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(upstream_.ok()) << upstream_.error(); }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }

  // A client connected through `proxy` and the server's end of it.
  void Connect(TcpProxy& proxy, int* client, int* server) {
    *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = LoopbackAddress(proxy.port());
    ASSERT_EQ(connect(*client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    pollfd pfd{upstream_.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "the proxy did not connect upstream";
    *server = upstream_.Accept();
    fds_.push_back(*client);
    fds_.push_back(*server);
  }

  // The server the proxy relays to.
  testing::LoopbackListener upstream_{testing::ListenOptions{.backlog = 8}};
  std::vector<int> fds_;
};

TEST_F(TcpProxyTest, RelaysBothWaysHoldsEverythingWhileFrozenAndResetsOnACut) {
  TcpProxy proxy(upstream_.port());
  ASSERT_TRUE(proxy.ok());
  int client = -1, server = -1;
  ASSERT_NO_FATAL_FAILURE(Connect(proxy, &client, &server));
  SendText(client, "ping");
  EXPECT_EQ(Receive(server, 5000), "ping");
  SendText(server, "pong");
  EXPECT_EQ(Receive(client, 5000), "pong");

  proxy.Freeze();
  SendText(client, "held");
  SendText(server, "back");
  EXPECT_EQ(Receive(server, 300), "<nothing>");
  EXPECT_EQ(Receive(client, 300), "<nothing>");
  EXPECT_EQ(proxy.Connections(), 1);
  proxy.Thaw();
  EXPECT_EQ(Receive(server, 5000), "held");
  EXPECT_EQ(Receive(client, 5000), "back");

  proxy.Cut();
  EXPECT_EQ(Receive(client, 5000), "<reset>");
  EXPECT_EQ(Receive(server, 5000), "<reset>");
  EXPECT_EQ(proxy.Connections(), 0);

  // Later connections are relayed again.
  ASSERT_NO_FATAL_FAILURE(Connect(proxy, &client, &server));
  SendText(client, "again");
  EXPECT_EQ(Receive(server, 5000), "again");
  // An orderly end passes through.
  shutdown(client, SHUT_WR);
  EXPECT_EQ(Receive(server, 5000), "");
}

}  // namespace
}  // namespace bam
