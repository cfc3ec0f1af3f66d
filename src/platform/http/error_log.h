#pragma once
// The HTTP server's own problem reports: standard error, "YYYY/MM/DD HH:MM:SS
// text", apart from the service log.
#include <string_view>

namespace wsgate::platform::http {

void LogServerError(std::string_view text);

}  // namespace wsgate::platform::http
