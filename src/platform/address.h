#pragma once
// "host:port" addresses as the listeners and the FastCGI client take them,
// and endpoints as the log lines and the CGI variables show them.
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace wsgate::platform {

// Why an address without a colon is refused.
inline constexpr std::string_view kMissingPort = "missing port in address";

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 address; empty for ":port"
  std::string port;
};

// Splits at the last colon and drops the square brackets around the host:
// "[::1]:5000" gives "::1" and "5000", ":6380" an empty host. None when there
// is no colon, so no port.
std::optional<HostPort> SplitHostPort(std::string_view address);

// What a listener resolves for `host`: an empty host means every interface,
// IPv6 and IPv4 alike on a socket that is not IPv6-only.
std::string ListenHost(std::string_view host);

// The endpoint when the host is an IP address literal and the port a decimal
// number, so that no name lookup is needed.
std::optional<boost::asio::ip::tcp::endpoint> LiteralEndpoint(const HostPort& address);

// "host:port", an IPv6 host in square brackets. An IPv4 peer of a
// dual-stack listener (an IPv4-mapped address, ::ffff:a.b.c.d) is written
// as the IPv4 address it is.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace wsgate::platform
