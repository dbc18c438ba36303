// unanswered_dns COMMAND [ARG...]: runs COMMAND where host names resolve
// through a name server that takes every query and never answers. In private
// mount and network namespaces, the resolver configuration names one server,
// 127.0.0.1:53, with the longest time-outs the resolver allows, and that
// address is a UDP socket nobody reads (the namespace's own loopback, so no
// port of the host is used). Names in /etc/hosts still resolve. Needs root
// (or CAP_SYS_ADMIN); exits 77 when the namespaces cannot be made.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kCannotIsolate = 77;

int Fail(const char* what, int status = 1) {
  std::fprintf(stderr, "unanswered_dns: %s: %s\n", what, std::strerror(errno));
  return status;
}

bool BringUpLoopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: unanswered_dns COMMAND [ARG...]\n");
    return 2;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return Fail("unshare", kCannotIsolate);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("private mounts", kCannotIsolate);
  if (!BringUpLoopback()) return Fail("loopback up", kCannotIsolate);

  // Left open across exec: the queries' destination exists, so they are
  // neither refused nor answered.
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fail("name server socket");
  }

  char path[] = "/tmp/unanswered_dns.XXXXXX";
  const int conf = mkstemp(path);
  if (conf < 0) return Fail("resolver configuration");
  const char text[] = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  const bool written = write(conf, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  close(conf);
  const bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  unlink(path);  // the bind mount keeps the file for as long as it is needed
  if (!mounted) return Fail("mount resolver configuration", kCannotIsolate);

  execvp(argv[1], argv + 1);
  return Fail(argv[1], 127);
}
