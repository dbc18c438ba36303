// The settings of who watches the checks from outside the channel: the
// configuration file's `heartbeat` section (an outside heartbeat monitor that
// each check pings; its URL is a secret like the webhook's) and its
// `metrics` section (the Prometheus textfile the service writes). Empty: no
// ping, no file.
#pragma once

#include <string>

#include "config/keys.h"

namespace bam {

struct HeartbeatSettings {
  std::string URL;
};

inline const SettingKey<HeartbeatSettings> kHeartbeatKeys[] = {
    {"url", &HeartbeatSettings::URL, "a heartbeat monitor's check URL, pinged at every check"},
};

struct MetricsSettings {
  std::string Textfile;
};

inline const SettingKey<MetricsSettings> kMetricsKeys[] = {
    {"textfile", &MetricsSettings::Textfile,
     "a file the service keeps with its figures for Prometheus's textfile collector"},
};

}  // namespace bam
