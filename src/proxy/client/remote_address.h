#pragma once
#include <string>
#include <string_view>

namespace wsgate::proxy {

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 address
  std::string port;
};

// Splits "host:port" at its last colon: "[::1]:5000" gives "::1" and "5000".
HostPort SplitHostPort(std::string_view address);

}  // namespace wsgate::proxy
