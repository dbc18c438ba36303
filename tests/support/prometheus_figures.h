// The metrics textfiles as the Prometheus client library's parser reads them
// (tests/support/prometheus-parse, run with Debian's python3), read
// together as the node exporter's textfile collector reads a folder of them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bam::testing {

struct PrometheusFigures {
  std::map<std::string, std::string> types;  // family name -> type
  std::map<std::string, double> samples;     // "name label=value,..." -> value
};

// Parses `paths` together into `out`. False, with the parser's words in
// `refusal`, when it refuses a file or two files hold the same series.
bool ParseTextfiles(const std::vector<std::string>& paths, PrometheusFigures* out, std::string* refusal);

}  // namespace bam::testing
