// The name of this instance where one host runs several, one per database:
// from the template unit (bind-agent-monitor@NAME sets
// BIND_AGENT_MONITOR_INSTANCE from its instance), else from the key
// instance.name; with neither the service has no name and reports as it
// always did. A name must be usable as a folder name and as a Prometheus
// label value. Pure but for the environment it is handed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/keys.h"

namespace bam {

// The environment variable the template unit sets from its instance.
inline constexpr std::string_view kInstanceVariable = "BIND_AGENT_MONITOR_INSTANCE";
// Where the instances' folders lie, each holding its config.yaml and
// bind-agent-monitor.env.
inline constexpr std::string_view kConfigFolder = "/etc/bind-agent-monitor";

// The configuration file's `instance` section.
struct InstanceSettings {
  std::string Name;
};

// Why `name` cannot name an instance (it is empty, ".", "..", longer than
// 64 bytes, or holds "/", a quotation mark, a backslash or a control
// character), or none.
std::optional<std::string> RefusedInstanceName(std::string_view name);

// The key's form: empty names none, as without the key; any other name as
// RefusedInstanceName has it.
std::optional<std::string> RefusedInstanceKey(std::string_view name);

inline const SettingKey<InstanceSettings> kInstanceKeys[] = {
    {"name", &InstanceSettings::Name, "the name this instance reports under where one host watches several databases",
     {}, RefusedInstanceKey},
};

// The instance's name and where it came from.
struct Instance {
  std::string name;    // empty: none
  std::string source;  // "BIND_AGENT_MONITOR_INSTANCE" or "instance.name"
  // When both name one and they differ: the key's name, which loses.
  std::string overridden;
};

// The instance of the variable's value `variable` (null when unset) and the
// configured settings. Error: "instance name \"a/b\" (BIND_AGENT_MONITOR_INSTANCE): <why>".
Error InstanceOf(const char* variable, const InstanceSettings& settings, Instance* out);

// The folder of the instance `name`: "/etc/bind-agent-monitor/<name>", or
// under `folder_variable`'s value where it is set (BIND_AGENT_MONITOR_CONFDIR,
// for an unusual layout and for tests).
std::string InstanceFolder(const char* folder_variable, std::string_view name);

// "<host>/<name>", or `host` alone without a name.
std::string HostOfInstance(std::string_view host, const Instance& instance);

}  // namespace bam
