#pragma once
#include "proxy/config/config.h"

namespace wsgate::proxy {

// The running service, a gateway with `config`: serves the control port and
// the HTTP side until the first SIGINT or SIGTERM, then stops both in order
// and returns.
void Run(const ProxyConfig& config);

}  // namespace wsgate::proxy
