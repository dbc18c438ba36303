// The database server's addresses, looked up under a deadline. The system's
// resolver (getaddrinfo) has no time limit the caller controls, so a name is
// looked up on a thread of its own, waited for no longer than the deadline;
// a lookup that outlives it finishes in the background and frees what it used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace bam {

// The numeric addresses of `host` ("localhost" when empty) for TCP, in the
// resolver's order, replacing *addresses. A numeric address is taken as it is,
// without a thread. Errors (kIo): "dial tcp: lookup HOST: REASON"; after the
// deadline (kDeadlineExceeded): "dial tcp: lookup HOST: i/o timeout".
Error LookupHost(std::string_view host, Clock& clock, MonoTime deadline, std::vector<std::string>* addresses);

}  // namespace bam
