/*
 * Reads test settings from the environment and returns them as copies. An empty variable counts as
 * unset: RequiredEnv throws for both, while OptionalEnv returns "" for both, so its callers cannot
 * tell them apart.
 */
#include "support/test_env.h"

#include <cstdlib>
#include <stdexcept>

namespace bam::testing {

std::string RequiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set: run the test through ctest, or set the BAM_* variables that "
                             "cmake/subsystem.cmake gives each test (ctest --test-dir build-test -R <test> -V "
                             "prints them)");
  }
  return value;
}

std::string OptionalEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace bam::testing
