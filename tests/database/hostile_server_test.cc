// The client against servers that misbehave: one that asks for the password
// in clear, one that checks caching_sha2_password full authentication, and
// ones that never finish connecting or never greet.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/pool.h"
#include "support/fake_mysql_server.h"
#include "support/loopback_listener.h"
#include "support/named_zone.h"

namespace bam {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeMysqlServer;

// Points a Pool at loopback peers that break or stall the connection phase, then checks the error
// text and how many connections stay open. The scripted server records what the client sent, so a
// test can prove that the password is absent from it. The two deadline tests use bare listeners
// instead, and tell a TCP connect that never completes from one that completes but brings no
// greeting.
constexpr int kUtf8mb4GeneralCi = 45;

// Query needs a sink even where it is expected to fail before a result arrives, so this one
// accepts and drops whatever comes.
class Discard final : public RowSink {
 public:
  Error Columns(std::span<const std::string>) override { return Error(); }
  Error Row(std::span<const ColumnValue>) override { return Error(); }
};

DatabaseSettings SettingsFor(int port, std::string password) {
  return DatabaseSettings{"127.0.0.1", port, "monitor", std::move(password), "bind"};
}

TEST(HostileServerTest, SwitchToClearPasswordIsRefusedAndThePasswordNeverSent) {
  const std::string password = "Pl41n-Text-Secret";
  FakeMysqlServer server(FakeMysqlServer::Script::kSwitchToClearPassword, password);
  ASSERT_TRUE(server.ok());
  Pool pool(SettingsFor(server.port(), password), SystemClock(), testing::UtcZone());
  Error err = pool.Open();
  // An Error is true when it holds a failure, the reverse of ok().
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("Error 5010: authentication method not allowed"));
  EXPECT_THAT(err.message(), Not(HasSubstr(password)));
  EXPECT_EQ(server.ClientCollation(), kUtf8mb4GeneralCi);
  // The user name must show up in the recording; without that, the missing password on the next
  // line would prove nothing.
  EXPECT_THAT(server.Received(), HasSubstr("monitor"));
  EXPECT_THAT(server.Received(), Not(HasSubstr(password)));
  EXPECT_EQ(pool.OpenConnections(), 0);
}

TEST(HostileServerTest, CachingSha2FullAuthenticationSendsThePasswordRsaEncrypted) {
  const std::string password = "sha2-Secret-pw";
  FakeMysqlServer server(FakeMysqlServer::Script::kCachingSha2FullAuth, password);
  ASSERT_TRUE(server.ok());
  Pool pool(SettingsFor(server.port(), password), SystemClock(), testing::UtcZone());
  Error err = pool.Open();
  ASSERT_TRUE(err.ok()) << err.message();
  // On a link without TLS, full authentication has the client fetch the server's RSA public key
  // first and send the password encrypted under it.
  EXPECT_TRUE(server.KeyRequested());
  EXPECT_TRUE(server.PasswordVerified());
  EXPECT_THAT(server.Received(), HasSubstr("SET NAMES utf8mb4"));
  EXPECT_THAT(server.Received(), Not(HasSubstr(password)));

  // Same server, which still expects the first password, so the denial comes from comparing the
  // decrypted one.
  Pool wrong(SettingsFor(server.port(), "not-it"), SystemClock(), testing::UtcZone());
  EXPECT_EQ(wrong.Open().message(), "Error 1045 (28000): Access denied for user (fake)");
}

// A listening socket whose accept queue is full, so that further connects
// stay in SYN_SENT. Holds the connections that fill it.
class FullListener {
 public:
  FullListener() {
    const sockaddr_in addr = testing::LoopbackAddress(listener_.port());
    // Fill the queue until a connect no longer completes within 200 ms.
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, so connect returns at once and the poll below decides whether the handshake
      // finished.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      pollfd pfd{c, POLLOUT, 0};
      // Zero means that the poll timed out. That ends the loop, so the full 200 ms is waited at
      // most once.
      if (poll(&pfd, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~FullListener() {
    for (int c : fillers_) close(c);
  }
  bool full() const { return full_; }
  int port() const { return listener_.port(); }

 private:
  // The constructor's body already needs the port, and the destructor's body closes the fillers
  // before this member goes away.
  testing::LoopbackListener listener_{testing::ListenOptions{.backlog = 0}};
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(HostileServerTest, DeadlineWhileTcpIsStillConnectingGivesTheConnectTimeout) {
  FullListener listener;
  if (!listener.full()) GTEST_SKIP() << "the kernel kept accepting connections";
  Pool pool(SettingsFor(listener.port(), "pw"), SystemClock(), testing::UtcZone());
  Discard sink;
  // The pool was not opened first: Query dials by itself, so its 300 ms cover the connect too.
  Error err = pool.Query(SystemClock().MonotonicNow() + std::chrono::milliseconds(300), "SELECT 1", {},
                         sink);
  // A deadline hit while dialing keeps the dial error's text but still carries the deadline code.
  EXPECT_EQ(err.message(), "dial tcp 127.0.0.1:" + std::to_string(listener.port()) + ": i/o timeout");
  EXPECT_TRUE(err.Is(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(pool.OpenConnections(), 0);
}

TEST(HostileServerTest, DeadlineWhileWaitingForTheGreetingIsContextDeadlineExceeded) {
  // Listens but never accepts: TCP completes, no greeting ever comes.
  const testing::LoopbackListener listener(testing::ListenOptions{.backlog = 8});
  ASSERT_TRUE(listener.ok()) << listener.error();
  Pool pool(SettingsFor(listener.port(), "pw"), SystemClock(), testing::UtcZone());
  Discard sink;
  Error err = pool.Query(SystemClock().MonotonicNow() + std::chrono::milliseconds(300), "SELECT 1", {},
                         sink);
  // The kernel completes the handshake from the backlog, so the deadline now strikes in the read
  // and gives the other text.
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_EQ(pool.OpenConnections(), 0);
}

}  // namespace
}  // namespace bam
