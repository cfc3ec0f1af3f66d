#pragma once
// The server's opening handshake: checks the upgrade request, answers a
// refusal through the HTTP server, or takes the connection over and writes
// the 101 response itself. No subprotocol and no extension is negotiated.
#include "platform/http/server.h"
#include "platform/websocket/connection.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wsgate::platform::websocket {

using OriginCheck = std::function<bool(const http::Exchange&)>;

struct UpgradeResult {
  std::shared_ptr<Connection> connection;  // null when the handshake failed
  std::string error;                       // why it failed
  bool originRefused = false;              // it failed on the Origin check
};

// Answers the handshake request with the refusal `status`, as Upgrade does;
// the plain-text body is `reason`, or the status's own text without one.
void RefuseHandshake(http::Exchange& exchange, boost::beast::http::status status, std::string_view reason = {});

// Must run on the exchange's connection strand (the HTTP handler's own).
boost::asio::awaitable<UpgradeResult> Upgrade(http::Exchange& exchange, const OriginCheck& checkOrigin,
                                              ConnectionSettings settings);

// Base64 of the SHA-1 digest of the key joined with the protocol's GUID.
std::string AcceptKey(std::string_view key);

}  // namespace wsgate::platform::websocket
