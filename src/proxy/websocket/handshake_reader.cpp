#include "proxy/websocket/handshake_reader.h"

#include "platform/fcgi/params.h"
#include "proxy/client/forwarded_for.h"
#include "proxy/client/remote_address.h"

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>

namespace wsgate::proxy {
namespace {

// Every line of the header `name`, in order, joined with `separator`; none without one.
std::optional<std::string> joinedHeader(const platform::http::Request& request, std::string_view name,
                                        std::string_view separator) {
  std::optional<std::string> joined;
  const auto [first, last] = request.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto line = first; line != last; ++line) {
    if (joined) {
      joined->append(separator);
    } else {
      joined.emplace();
    }
    joined->append(line->value().data(), line->value().size());
  }
  return joined;
}

std::string addressText(const platform::HostPort& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? fmt::format("[{}]", address.host) : address.host;
  return address.port.empty() ? host : fmt::format("{}:{}", host, address.port);
}

}  // namespace

HandshakeReading ReadHandshakeFacts(const ProxyConfig& config, const platform::http::Request& request,
                                    std::string_view peerAddress) {
  HandshakeFacts facts;
  if (const auto& trusted = config.Extra.TrustedProxies) {
    const auto forwardedFor = joinedHeader(request, "X-Forwarded-For", ",");
    if (auto client = ForwardedClient(*trusted, SplitHostPort(peerAddress).host, forwardedFor)) {
      facts.address = addressText(*client);
      facts.addressParts = std::move(*client);
    }
  }
  // Without a script no FastCGI request is made, so nothing is kept for one.
  if (const auto& names = config.Extra.ForwardHeaders; names && !config.ScriptFileName.empty()) {
    for (const ForwardHeader& header : *names) {
      const std::string_view separator =
          boost::beast::iequals(header.name, "Cookie") ? std::string_view("; ") : std::string_view(", ");
      auto value = joinedHeader(request, header.name, separator);
      if (!value) continue;
      const std::size_t wholeBytes = platform::fcgi::MaxWholeValueBytes(header.cgiName.size());
      if (value->size() > wholeBytes) {
        return {nullptr, fmt::format("websocket: refused {}: header {} of {} bytes is longer than a FastCGI "
                                     "parameter takes whole ({} bytes)",
                                     peerAddress, header.name, value->size(), wholeBytes)};
      }
      facts.headers.push_back({header.cgiName, std::move(*value)});
    }
  }
  if (!facts.forwarded() && facts.headers.empty()) return {};
  return {std::make_unique<HandshakeFacts>(std::move(facts)), {}};
}

}  // namespace wsgate::proxy
