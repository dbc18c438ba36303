// The configuration file's `heartbeat` section: the URL of an outside
// heartbeat monitor that each check run pings. Empty: no ping. The URL is a
// secret like the webhook's.
#pragma once

#include <string>

namespace bam {

struct HeartbeatSettings {
  std::string URL;
};

}  // namespace bam
