#pragma once
// Takes from a WebSocket handshake request what the settings forward_headers
// and trusted_proxies ask to keep of it.
#include "platform/http/server.h"
#include "proxy/client/handshake_facts.h"
#include "proxy/config/config.h"

#include <memory>
#include <string>
#include <string_view>

namespace wsgate::proxy {

struct HandshakeReading {
  // None when neither setting gives anything for this request.
  std::unique_ptr<HandshakeFacts> facts;
  // Set when a forwarded header is too long to reach the application whole
  // as one FastCGI parameter: the text to log, and the handshake is refused
  // with 431 rather than the header cut.
  std::string refusal;
};

// `peerAddress` is the connection's "host:port". Each forwarded header's
// lines are joined with ", " (a Cookie's with "; ").
HandshakeReading ReadHandshakeFacts(const ProxyConfig& config, const platform::http::Request& request,
                                    std::string_view peerAddress);

}  // namespace wsgate::proxy
