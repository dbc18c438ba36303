#include "service/config.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/duration_format.h"
#include "base/file_error.h"

namespace bam {

Config config;

namespace {

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Waits until `fd` can be read, at most until `deadline`; `started` tells
// whether anything has been read yet, which the time-out names.
Error AwaitData(int fd, const char* path, MonoTime deadline, std::chrono::milliseconds timeout, bool started) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SystemClock().MonotonicNow());
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready > 0) return Error();
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return FileError("poll", path, errno);
    return Errorf(ErrorCode::kDeadlineExceeded, "read {}: {} within {}", path,
                  started ? "the writer did not finish" : "no writer came", FormatDuration(timeout));
  }
}

// Reads the whole file at `path` into `content`, up to kMaxConfigBytes: a
// larger one (or a device without end, such as /dev/zero) is an error before
// it can fill memory. Reads to the end, so a FIFO works as well as a file.
// Opened without blocking and read only once poll finds data, so a FIFO
// without a writer, or with one that never finishes, fails after `timeout`.
Error ReadWholeFile(const char* path, std::chrono::milliseconds timeout, std::string* content) {
  const MonoTime deadline = SystemClock().MonotonicNow() + timeout;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  FileCloser closer{fd};
  char buffer[64 * 1024];
  for (;;) {
    if (Error err = AwaitData(fd, path, deadline, timeout, !content->empty())) return err;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return Error();
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return FileError("read", path, errno);
    }
    if (content->size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      return Error::New("file is larger than 1 MiB", ErrorCode::kInvalidArgument);
    }
    content->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

const KeyTable<Config>& ConfigKeys() {
  static const KeyTable<Config> keys = KeyTable<Config>()
                                           .Section("database", &Config::Database, kDatabaseKeys)
                                           .Section("discord", &Config::Discord, kDiscordKeys)
                                           .Section("heartbeat", &Config::Heartbeat, kHeartbeatKeys)
                                           .Section("metrics", &Config::Metrics, kMetricsKeys)
                                           .Section("ha", &Config::Ha, kHaKeys)
                                           .Section("instance", &Config::Instance, kInstanceKeys);
  return keys;
}

Error DecodeConfig(std::string_view content, Config* out, std::vector<std::string>* unknown_keys) {
  return ConfigKeys().Decode(content, out, unknown_keys);
}

std::string UnknownKeyRecord(std::string_view key) {
  return "[WARN] Unknown configuration key " + std::string(key) + " (ignored)";
}

Error loadConfig(std::vector<std::string>* unknown_keys) { return LoadConfigFile("config.yaml", &config, unknown_keys); }

Error LoadConfigFile(const char* path, Config* out, std::vector<std::string>* unknown_keys,
                     std::chrono::milliseconds timeout) {
  std::string content;
  if (Error error = ReadWholeFile(path, timeout, &content)) return Error::Wrap("read config file", error);
  if (Error error = DecodeConfig(content, out, unknown_keys)) return Error::Wrap("parse config", error);
  return Error();
}

}  // namespace bam
