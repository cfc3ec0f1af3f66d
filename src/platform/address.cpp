/*
 * Turns address text into a host and port or an Asio endpoint, and an endpoint back into text.
 * SplitHostPort checks neither half; LiteralEndpoint takes such a pair and gives none for whatever
 * is not purely numeric.
 */
#include "platform/address.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace wsgate::platform {

namespace asio = boost::asio;

std::optional<HostPort> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  // The size check comes first because the host of ":6380" is empty and has no front or back to
  // look at.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string ListenHost(std::string_view host) { return host.empty() ? std::string("::") : std::string(host); }

std::optional<asio::ip::tcp::endpoint> LiteralEndpoint(const HostPort& address) {
  const std::string& port = address.port;
  std::uint16_t portNumber = 0;
  const auto [portEnd, portError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // The whole port must be digits that fit 16 bits: "80x" stops early, and "70000" or an empty
  // port is an error.
  if (portError != std::errc() || portEnd != port.data() + port.size()) return std::nullopt;
  boost::system::error_code notLiteral;
  const auto ip = asio::ip::make_address(address.host, notLiteral);
  if (notLiteral) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, portNumber);
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), endpoint.port());
  return fmt::format("{}:{}", ip.to_string(), endpoint.port());
}

}  // namespace wsgate::platform
