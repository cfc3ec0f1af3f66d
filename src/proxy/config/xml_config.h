#pragma once
#include "proxy/config/config.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wsgate::proxy {

// ParseXmlConfig's outcome: on success `config` holds the record and `error`
// is empty; on failure `config` is empty and `error` holds the text to log.
struct LoadedConfig {
  std::optional<ProxyConfig> config;
  std::string error;
};

// The largest configuration file read: far more than any real one, and few
// enough bytes that a wrong path (a log, a disk image) cannot fill the memory.
inline constexpr std::int64_t kMaxConfigFileBytes = 16 << 20;

// Reads the configuration file at `path`, sets the process's log level and
// format from it once it is sound (so that the lines below already follow
// them), and logs "read config" with the record, then one line for each
// unknown child of the root. A missing, empty or directory path, or an empty file,
// gives "not found configure xml file"; open, read and XML errors give their
// own text; a file over kMaxConfigFileBytes is refused before it is read.
LoadedConfig ParseXmlConfig(const std::string& path);

// The first rule that `config` breaks between its elements, as its error
// text: what ParseXmlConfig checks once each element is read.
std::optional<std::string> CheckConfig(const ProxyConfig& config);

// Sets the process's log level and format to those of `settings`.
void ApplyLogSettings(const Settings& settings);

}  // namespace wsgate::proxy
