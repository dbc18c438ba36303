/*
 * Sends notifications to real Unix datagram sockets, one named by a path and one abstract, and
 * reads back what arrived. Notify reports by its result whether the message was sent; unusable
 * names must give false.
 */
#include "base/systemd_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support/notify_listener.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::NotifyListener;

TEST(SystemdNotifierTest, SendsOneDatagramToAPathSocket) {
  NotifyListener listener;
  ASSERT_TRUE(listener.ok());
  const SystemdNotifier notifier(listener.path());
  // The line feed separates two assignments inside one message; both must arrive in a single
  // datagram.
  EXPECT_TRUE(notifier.Notify("READY=1\nSTATUS=2 checks a day; next check 10:04 UTC"));
  EXPECT_TRUE(notifier.Notify("STOPPING=1"));
  EXPECT_EQ(listener.Receive(5s), "READY=1\nSTATUS=2 checks a day; next check 10:04 UTC");
  EXPECT_EQ(listener.Receive(5s), "STOPPING=1");
  EXPECT_EQ(listener.Receive(100ms), std::nullopt);
}

TEST(SystemdNotifierTest, SendsToAnAbstractSocketNamedWithAnAt) {
  const std::string name = "bam-notify-test-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] stays '\0'
  // The address length ends the abstract name. With sizeof addr the trailing zero bytes would
  // belong to the name, and the notifier's "@" form would not reach this socket.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + 1 + name.size()), 0);

  EXPECT_TRUE(SystemdNotifier("@" + name).Notify("READY=1"));
  char buf[64];
  // Does not block, so a datagram that never came fails the test rather than hanging it.
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "READY=1");
}

// No listener, or a name that is no socket address: nothing is sent, and
// nothing fails or waits.
TEST(SystemdNotifierTest, WithoutAListenerSendsNothing) {
  NotifyListener gone;
  ASSERT_TRUE(gone.ok());
  const std::string missing = gone.path() + "-missing";
  // In turn: empty, a path with no socket, a relative path, an "@" with no name after it, and a
  // path too long for sun_path.
  for (const std::string& name :
       {std::string(), missing, std::string("relative/notify"), std::string("@"), "/" + std::string(200, 'x')}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(SystemdNotifier(name).Notify("READY=1"));
  }
  EXPECT_EQ(gone.Receive(100ms), std::nullopt);
}

}  // namespace
}  // namespace bam
