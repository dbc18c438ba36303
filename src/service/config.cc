#include "service/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>

namespace bam {

Config config;

namespace {

// "<operation> <path>: <reason>", the reason in lower case as in
// "open config.yaml: no such file or directory".
Error FileError(std::string_view operation, const char* path, int error) {
  std::string reason = std::generic_category().message(error);
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Errorf(ErrorCode::kIo, "{} {}: {}", operation, path, reason);
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Reads the whole file at `path` into `content`, up to kMaxConfigBytes: a
// larger one (or a device without end, such as /dev/zero) is an error before
// it can fill memory. Reads to the end, so a FIFO works as well as a file.
Error ReadWholeFile(const char* path, std::string* content) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  FileCloser closer{fd};
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("read", path, errno);
    }
    if (content->size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      return Error::New("file is larger than 1 MiB", ErrorCode::kInvalidArgument);
    }
    content->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

Error loadConfig() { return LoadConfigFile("config.yaml", &config); }

Error LoadConfigFile(const char* path, Config* out) {
  std::string content;
  if (Error error = ReadWholeFile(path, &content)) return Error::Wrap("read config file", error);
  if (Error error = DecodeConfig(content, out)) return Error::Wrap("parse config", error);
  return Error();
}

}  // namespace bam
