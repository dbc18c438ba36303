#include "base/standard_descriptors.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>

namespace bam {

Error OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is `fd`: those below it are
    // open by now. No O_CLOEXEC: it is a standard descriptor like any other.
    if (::open("/dev/null", O_RDWR) < 0) {
      std::string reason = std::generic_category().message(errno);
      for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return Errorf(ErrorCode::kIo, "open /dev/null: {}", reason);
    }
  }
  return Error();
}

}  // namespace bam
