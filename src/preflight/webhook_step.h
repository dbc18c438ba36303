// The pre-flight's "webhook" step. It prints its lines on `report` under its
// step name, on the main thread, in the order preflight.h gives.
#pragma once

#include <string>

#include "base/clock.h"
#include "preflight/report.h"

namespace bam {

// "webhook": posts one test message through the service's webhook client,
// naming `host` as the check-failure notice would ("db1/prod").
void CheckWebhook(const std::string& schedule, const std::string& host, Clock& clock, Report& report);

}  // namespace bam
