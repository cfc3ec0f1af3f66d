#pragma once
// Admission by the request's Origin header against the configured origins.
#include "platform/http/server.h"
#include "proxy/config/config.h"

namespace wsgate::proxy {

// Logs the request's origin and admits it when `origins` holds "*" or the
// lower-cased origin exactly.
bool checkOrigin(const OrignList& origins, const platform::http::Exchange& exchange);

}  // namespace wsgate::proxy
