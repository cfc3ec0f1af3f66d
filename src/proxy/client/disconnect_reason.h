#pragma once
// Why a client's connection ended, as its disconnect event and its
// application's disconnect call tell it.
#include "platform/websocket/read_end.h"

#include <cstdint>
#include <string_view>

namespace wsgate::proxy {

// One byte: each client keeps one.
enum class DisconnectReason : std::uint8_t {
  ClosedByClient,   // the peer sent a close frame or closed its socket
  ClosedByServer,   // a DEL on the control port
  Replaced,         // a new connection came with the same UUID
  PongTimeout,      // no pong within the read deadline
  FastcgiFailure,   // the application's answer to a message or to the connect failed
  GoingAway,        // the service stops
  ReadError,        // the socket failed
  ProtocolError,    // the peer broke the WebSocket protocol or sent a binary message
  SlowClient,       // the client did not take its messages fast enough
  EventBacklog,     // the client's events waited for the subscribers past their bound
  RateLimit,        // the client sent messages faster than client_message_rate
};

// The reason's text: "closed by client", "pong timeout", ...
std::string_view DisconnectReasonText(DisconnectReason reason);

// The reason a failed read of the inbound pump stands for. A read the
// server cancelled ends a client that has recorded its reason already.
DisconnectReason ReadEndReason(platform::websocket::ReadEnd end);

}  // namespace wsgate::proxy
