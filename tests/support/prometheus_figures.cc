/*
 * Runs the parser script once over all the paths in a child process and sorts its output lines
 * into the two maps. A timeout, an unsuccessful exit or an unexpected line returns false with a
 * reason in `refusal`.
 */
#include "support/prometheus_figures.h"

#include <chrono>
#include <sstream>

#include "support/subprocess.h"
#include "support/test_env.h"

namespace bam::testing {
namespace {

// Debian's, where the Prometheus client library is installed.
constexpr char kPythonInterpreter[] = "/usr/bin/python3";

}  // namespace

bool ParseTextfiles(const std::vector<std::string>& paths, PrometheusFigures* out, std::string* refusal) {
  SubprocessOptions options;
  options.binary = kPythonInterpreter;
  options.args = {RequiredEnv("BAM_SOURCE_DIR") + "/tests/support/prometheus-parse"};
  options.args.insert(options.args.end(), paths.begin(), paths.end());
  // Inherited, these could make the interpreter load other modules than the installed ones.
  options.unset = {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP"};
  Subprocess parser(options);
  if (!parser.Wait(std::chrono::seconds(30))) {
    *refusal = "the parser did not end";
    return false;
  }
  if (!parser.exited() || parser.exit_code() != 0) {
    *refusal = parser.Stderr();
    return false;
  }
  std::istringstream lines(parser.Stdout());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, name, third, value;
    words >> kind >> name >> third;
    if (kind == "family") {
      out->types[name] = third;
    } else if (kind == "sample" && (words >> value)) {
      // The line "sample up job=a 3" sets samples["up job=a"] to 3. Lines stored before a later
      // bad one stay in `out`.
      out->samples[name + " " + third] = std::stod(value);
    } else {
      *refusal = "unexpected parser line: " + line;
      return false;
    }
  }
  return true;
}

}  // namespace bam::testing
