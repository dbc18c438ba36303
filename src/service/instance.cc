/*
 * Settles the name an instance reports under and builds its folder and host label from it. The
 * name check returns a reason rather than an error, so each caller can word its own message around
 * it. The environment variable wins over the configured name.
 */
#include "service/instance.h"

#include <fmt/format.h>

#include "base/text_escape.h"

namespace bam {

std::optional<std::string> RefusedInstanceName(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names no folder of its own";
  if (name.size() > 64) return "it is longer than 64 bytes";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') return "it holds \"/\"";
    if (c == '"' || c == '\\') return "it holds a quotation mark or a backslash";
    // Compared unsigned, since bytes of 0x80 and above, as in UTF-8 letters, could be negative as
    // char and would then be refused as below 0x20.
    if (byte < 0x20 || byte == 0x7f) return "it holds a control character";
  }
  return std::nullopt;
}

std::optional<std::string> RefusedInstanceKey(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (std::optional<std::string> why = RefusedInstanceName(name)) return "cannot name an instance: " + *why;
  return std::nullopt;
}

Error InstanceOf(const char* variable, const InstanceSettings& settings, Instance* out) {
  *out = Instance{};
  if (variable == nullptr) {
    if (!settings.Name.empty()) *out = Instance{settings.Name, "instance.name", ""};
    return Error();
  }
  // A variable that is set but empty is refused here; it does not fall back to the configured
  // name.
  if (const std::optional<std::string> why = RefusedInstanceName(variable)) {
    return Errorf(ErrorCode::kInvalidArgument, "instance name \"{}\" ({}): {}", EscapeControls(variable),
                  kInstanceVariable, *why);
  }
  *out = Instance{variable, std::string(kInstanceVariable), settings.Name != variable ? settings.Name : ""};
  return Error();
}

std::string InstanceFolder(const char* folder_variable, std::string_view name) {
  // Here an empty variable counts as unset.
  const std::string_view folder = folder_variable != nullptr && *folder_variable != '\0' ? folder_variable : kConfigFolder;
  return fmt::format("{}/{}", folder, name);
}

std::string HostOfInstance(std::string_view host, const Instance& instance) {
  if (instance.name.empty()) return std::string(host);
  return fmt::format("{}/{}", host, instance.name);
}

}  // namespace bam
