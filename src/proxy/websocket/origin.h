#pragma once
// Admission by the request's Origin header against the configured origins.
#include "platform/http/server.h"

namespace wsgate::proxy {

// Logs the request's origin and admits it when Config.Origins holds "*" or
// the lower-cased origin exactly.
bool checkOrigin(const platform::http::Exchange& exchange);

}  // namespace wsgate::proxy
