// The name of the host the service runs on, for messages that must say
// where they come from when several instances post to one channel.
#pragma once

#include <string>

namespace bam {

// gethostname(2), or "(unknown host)" when the system gives none.
std::string HostName();

}  // namespace bam
