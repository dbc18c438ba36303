/*
 * Reads the host name into a zeroed buffer whose last byte stays zero.
 */
#include "base/host_name.h"

#include <unistd.h>

namespace bam {

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "(unknown host)";
  return name;
}

}  // namespace bam
