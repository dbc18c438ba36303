// The settings of who watches the checks from outside the channel: the
// configuration file's `heartbeat` section (an outside heartbeat monitor that
// each check pings; its URL is a secret like the webhook's) and its
// `metrics` section (the Prometheus textfile the service writes). Empty: no
// ping, no file.
#pragma once

#include <string>

namespace bam {

struct HeartbeatSettings {
  std::string URL;
};

struct MetricsSettings {
  std::string Textfile;
};

}  // namespace bam
