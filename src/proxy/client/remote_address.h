#pragma once
#include "platform/address.h"

#include <string_view>

namespace wsgate::proxy {

using platform::HostPort;

// Splits a connection's remote address into host and port: "[::1]:5000"
// gives "::1" and "5000". An address without a port is all host.
HostPort SplitHostPort(std::string_view address);

}  // namespace wsgate::proxy
