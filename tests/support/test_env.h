// The settings CTest hands every test as environment variables (BAM_BINARY,
// BAM_CHECK_BINARY, BAM_VERSION, BAM_SOURCE_DIR, BAM_BUILD_DIR,
// BAM_MARIADB_DIR, BAM_GALERA_DIR, BAM_FAKETIME_LIBRARY; see
// cmake/subsystem.cmake). A test binary run by hand, as under gdb, needs them
// set the same way.
#pragma once

#include <string>

namespace bam::testing {

// The value of `name`; when it is not set, throws std::runtime_error whose
// text names the variable and where it comes from, which GoogleTest reports
// as the failure of the test that asked.
std::string RequiredEnv(const char* name);

// The value of `name`, or empty when it is not set.
std::string OptionalEnv(const char* name);

}  // namespace bam::testing
