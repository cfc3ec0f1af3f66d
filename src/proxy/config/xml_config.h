#pragma once
#include "proxy/config/config.h"

#include <optional>
#include <string>

namespace wsgate::proxy {

// ParseXmlConfig's outcome: on success `config` holds the record and `error`
// is empty; on failure `config` is empty and `error` holds the text to log.
struct LoadedConfig {
  std::optional<ProxyConfig> config;
  std::string error;
};

// Reads the configuration file at `path`, sets the process's log level and
// format from it (so that the lines below already follow them), and logs
// "read config" with the record, then one line for each unknown child of the
// root. A missing, empty or directory path, or an empty file,
// gives "not found configure xml file"; open, read and XML errors give their
// own text.
LoadedConfig ParseXmlConfig(const std::string& path);

}  // namespace wsgate::proxy
