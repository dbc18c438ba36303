// The pre-flight's "stuck now" step. It prints its lines on `report` under its
// step name, on the main thread, in the order preflight.h gives.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "preflight/report.h"

namespace bam {

// "stuck now": the records that the first check of the UTC reset minute
// `at` (after midnight) of today would alert, found by the check itself run
// as due at that check's instant; nothing is posted.
void CheckStuckNow(std::chrono::minutes at, Clock& clock, Report& report);

}  // namespace bam
