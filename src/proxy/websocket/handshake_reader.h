#pragma once
// Takes from a WebSocket handshake request what the settings forward_headers
// and trusted_proxies ask to keep of it.
#include "platform/http/server.h"
#include "proxy/client/handshake_facts.h"
#include "proxy/config/config.h"

#include <memory>
#include <string_view>

namespace wsgate::proxy {

// None when neither setting gives anything for this request. `peerAddress`
// is the connection's "host:port". Each forwarded header's lines are joined
// with ", " (a Cookie's with "; "); the HTTP reader's header limit bounds them.
std::unique_ptr<HandshakeFacts> ReadHandshakeFacts(const ProxyConfig& config,
                                                   const platform::http::Request& request,
                                                   std::string_view peerAddress);

}  // namespace wsgate::proxy
