#include "database/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "database/errors.h"

namespace bam {
namespace {

// What the lookup thread and the waiting caller share; the last one to let
// go frees it.
struct Lookup {
  std::string name;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;  // guarded by mu
  int result = 0;
  std::vector<std::string> addresses;
};

// getaddrinfo for TCP; `flags` AI_NUMERICHOST asks for no lookup at all.
int Resolve(const std::string& name, int flags, std::vector<std::string>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return rc;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) addresses->emplace_back(text);
  }
  freeaddrinfo(found);
  return addresses->empty() ? EAI_NONAME : 0;
}

}  // namespace

Error LookupHost(std::string_view host, Clock& clock, MonoTime deadline, std::vector<std::string>* addresses) {
  addresses->clear();
  const std::string name = host.empty() ? "localhost" : std::string(host);
  if (Resolve(name, AI_NUMERICHOST, addresses) == 0) return Error();
  addresses->clear();

  auto lookup = std::make_shared<Lookup>();
  lookup->name = name;
  const auto run = [lookup] {
    std::vector<std::string> found;
    const int rc = Resolve(lookup->name, 0, &found);
    std::lock_guard lock(lookup->mu);
    lookup->result = rc;
    lookup->addresses = std::move(found);
    lookup->done = true;
    lookup->done_cv.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    // No thread to be had: look up here, without the deadline.
    run();
  }

  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    const MonoTime now = clock.MonotonicNow();
    if (now >= deadline) return LookupTimeout(host);
    // At most an hour per wait, so a far deadline cannot overflow.
    const auto left = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::hours(1));
    lookup->done_cv.wait_for(lock, left);
  }
  if (lookup->result != 0) return LookupError(host, lookup->result);
  *addresses = std::move(lookup->addresses);
  return Error();
}

}  // namespace bam
