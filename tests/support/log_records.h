// Reading log records back in tests.
#pragma once

#include <string>
#include <vector>

#include "base/memory_log.h"

namespace bam::testing {

// The service's first record.
inline constexpr char kBanner[] = "[SERVICE] Starting Bind Agent Status Monitor (Dynamic Scheduling)...";
// The record after which the service is up and waiting for its checks.
inline constexpr char kRunning[] = "[SERVICE] Service is running. Press Ctrl+C to stop.";

// Splits a log text into the messages of its records: the "YYYY/MM/DD
// HH:MM:SS " stamp removed, continuation lines kept with their record.
inline std::vector<std::string> SplitRecords(const std::string& text) { return SplitLogRecords(text); }

}  // namespace bam::testing
