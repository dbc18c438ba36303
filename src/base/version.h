// The project's version, set once in CMake (project(... VERSION ...)).
#pragma once

#include <string_view>

namespace bam {

extern const std::string_view kProjectVersion;

}  // namespace bam
