// A service manager's notification socket for tests: an AF_UNIX datagram
// socket bound in a scratch folder of its own, whose path goes into
// NOTIFY_SOCKET. Every wait is bounded; the socket and folder go with it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/subprocess.h"

namespace bam::testing {

class NotifyListener {
 public:
  NotifyListener();
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The next datagram, waiting at most `timeout`; none when nothing came.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

 private:
  ScratchDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace bam::testing
