#pragma once
#include "proxy/config/config.h"

#include <string>

namespace wsgate::proxy {

// ParseXmlConfig's outcome: on success `config` points at Config and `error`
// is empty; on failure `config` is null and `error` holds the text to log.
struct LoadedConfig {
  ProxyConfig* config = nullptr;
  std::string error;
};

// Reads the configuration file at `path` into Config and logs "read config"
// with the record. A missing, empty or directory path, or an empty file,
// gives "not found configure xml file"; open, read and XML errors give their
// own text.
LoadedConfig ParseXmlConfig(const std::string& path);

}  // namespace wsgate::proxy
