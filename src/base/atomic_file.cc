/*
 * Writes the content to a temporary file beside the target, syncs it to disk and renames it into
 * place. The steps after the open share one Error, so the first failure is kept and the later
 * steps are skipped, but the descriptor is still closed and the temporary file unlinked.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_error.h"

namespace bam {
namespace {

// "<folder>/.<name>.<pid>.tmp" for "<folder>/<name>".
std::string TemporaryName(const std::string& path) {
  // The folder keeps its slash: "/a/b" splits into "/a/" and "b", while a bare "b" stays relative
  // to the working directory.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + "." + std::to_string(::getpid()) + ".tmp";
}

Error WriteAll(int fd, std::string_view content, const std::string& name) {
  // A write may take fewer bytes than asked, so the loop drops what was taken and sends the rest.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("write", name, errno);
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  const std::string temporary = TemporaryName(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return FileError("open", temporary, errno);
  Error err = WriteAll(fd, content, temporary);
  // The mode as asked, not as the umask left it; on disk before the rename.
  if (!err && ::fchmod(fd, mode) != 0) err = FileError("chmod", temporary, errno);
  if (!err && ::fsync(fd) != 0) err = FileError("sync", temporary, errno);
  if (::close(fd) != 0 && !err) err = FileError("close", temporary, errno);
  if (!err && ::rename(temporary.c_str(), path.c_str()) != 0) err = FileError("rename", path, errno);
  if (err) ::unlink(temporary.c_str());
  return err;
}

}  // namespace bam
