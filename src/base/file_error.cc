/*
 * Builds an I/O error from an operation, a path and an errno value, lowercasing the whole system
 * message byte by byte.
 */
#include "base/file_error.h"

#include <cctype>
#include <string>
#include <system_error>

namespace bam {

Error FileError(std::string_view operation, std::string_view path, int error) {
  std::string reason = std::generic_category().message(error);
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Errorf(ErrorCode::kIo, "{} {}: {}", operation, path, reason);
}

}  // namespace bam
