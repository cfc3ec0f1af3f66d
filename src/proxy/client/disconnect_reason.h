#pragma once
// Why a client's connection ended, as its disconnect event and its
// application's disconnect call tell it.
#include <string_view>

namespace wsgate::proxy {

enum class DisconnectReason {
  ClosedByClient,   // the peer sent a close frame or closed its socket
  ClosedByServer,   // a DEL on the control port
  Replaced,         // a new connection came with the same UUID
  PongTimeout,      // no pong within the read deadline
  FastcgiFailure,   // the application's answer to a message or to the connect failed
  GoingAway,        // the service stops
  ReadError,        // the socket failed
  ProtocolError,    // the peer broke the WebSocket protocol or sent a binary message
  SlowClient,       // the client did not take its messages fast enough
};

// The reason's text: "closed by client", "pong timeout", ...
std::string_view DisconnectReasonText(DisconnectReason reason);

// The reason a failed read of the inbound pump stands for, from the
// connection's error text (which names a close, an EOF, a time-out or a
// protocol error); a read of a closing client has its reason already.
DisconnectReason ReadFailureReason(std::string_view readError);

}  // namespace wsgate::proxy
