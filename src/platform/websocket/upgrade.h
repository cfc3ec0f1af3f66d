#pragma once
// The server's opening handshake: checks the upgrade request, answers a
// refusal through the HTTP server, or takes the connection over and writes
// the 101 response itself. No subprotocol is negotiated; permessage-deflate
// only when the caller gives a policy for it.
#include "platform/http/server.h"
#include "platform/websocket/connection.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wsgate::platform::websocket {

using OriginCheck = std::function<bool(const http::Exchange&)>;
// The caller's own check, after the protocol's: a short reason refuses the
// request with 400, the reason in the body; nothing admits it.
using RequestCheck = std::function<std::optional<std::string>(const http::Exchange&)>;

struct UpgradeResult {
  std::shared_ptr<Connection> connection;  // null when the handshake failed
  std::string error;                       // why it failed
  bool originRefused = false;              // it failed on the Origin check
  bool requestRefused = false;             // it failed on the caller's check; `error` is its reason
};

// Answers the handshake request with the refusal `status`, as Upgrade does;
// the body is `body`, or the status's own reason and a line feed when it is empty.
void RefuseHandshake(http::Exchange& exchange, boost::beast::http::status status, std::string body = {});

// Must run on the exchange's connection strand (the HTTP handler's own).
boost::asio::awaitable<UpgradeResult> Upgrade(http::Exchange& exchange, const OriginCheck& checkOrigin,
                                              ConnectionSettings settings, RequestCheck checkRequest = {},
                                              std::optional<DeflatePolicy> compression = std::nullopt);

// Base64 of the SHA-1 digest of the key joined with the protocol's GUID.
std::string AcceptKey(std::string_view key);

}  // namespace wsgate::platform::websocket
