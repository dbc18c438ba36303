// Reading log records back in tests.
#pragma once

#include <string>
#include <vector>

namespace bam::testing {

// Splits a log text into the messages of its records: the "YYYY/MM/DD
// HH:MM:SS " stamp removed, continuation lines kept with their record.
std::vector<std::string> SplitRecords(const std::string& text);

}  // namespace bam::testing
