#pragma once
#include "proxy/config/config.h"

#include <string>

namespace wsgate::proxy {

// The running service, a gateway with `config`, read from `configFile`:
// serves the control port and the HTTP side until the first SIGINT or
// SIGTERM, then stops both in order and returns. Returns the exit status:
// 1 when the TLS certificate or key cannot be loaded.
int Run(const ProxyConfig& config, const std::string& configFile);

}  // namespace wsgate::proxy
