#include "service/config.h"

namespace bam {

Config config;

Error loadConfig() { return loadConfigFile("config.yaml", config); }

Error loadConfigFile(const char*, Config&) { return Error(); }

Error decodeConfig(std::string_view, Config&) { return Error(); }

}  // namespace bam
