// The pre-flight's "configuration" step. It prints its lines on `report` under
// its step name, on the main thread, in the order preflight.h gives.
#pragma once

#include <string>

#include "preflight/report.h"
#include "service/instance.h"

namespace bam {

// The instance `name` of the template unit, as its unit starts the service:
// `*config_path` becomes its config.yaml, its environment file (where there
// is one) is set in the process's environment, and so is
// BIND_AGENT_MONITOR_INSTANCE. Prints "instance NAME: ..." under
// "configuration"; false, after a FAIL line, when the environment file
// cannot be read.
bool UseInstance(const std::string& name, std::string* config_path, Report& report);

// "configuration": loads `path` into `config` as the service does and sets
// the webhook client up (InitDiscord). Warns of what the service would start
// with although its alerts or queries would fail. `*instance` becomes the
// name the service would report under. False when it failed.
bool CheckConfiguration(const std::string& path, Instance* instance, Report& report);

}  // namespace bam
