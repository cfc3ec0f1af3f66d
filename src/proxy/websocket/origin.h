#pragma once
// Admission by the request's Origin header against the configured origins.
#include "platform/http/server.h"

#include <string>
#include <string_view>

namespace wsgate::proxy {

// Logs the request's origin and admits it when Config.Origins holds "*" or
// the lower-cased origin exactly.
bool checkOrigin(const platform::http::Exchange& exchange);

// Lower-cases every letter, not only ASCII ones; a byte that is not UTF-8
// becomes U+FFFD.
std::string ToLowerText(std::string_view text);

}  // namespace wsgate::proxy
