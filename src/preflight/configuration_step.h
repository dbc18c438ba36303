// The pre-flight's "configuration" step. It prints its lines on `report` under
// its step name, on the main thread, in the order preflight.h gives.
#pragma once

#include <string>

#include "preflight/report.h"

namespace bam {

// "configuration": loads `path` into `config` as the service does and sets
// the webhook client up (InitDiscord). Warns of what the service would start
// with although its alerts or queries would fail. False when it failed.
bool CheckConfiguration(const std::string& path, Report& report);

}  // namespace bam
