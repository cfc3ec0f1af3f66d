#include "proxy/client/disconnect_reason.h"

namespace wsgate::proxy {

std::string_view DisconnectReasonText(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::ClosedByClient: return "closed by client";
    case DisconnectReason::ClosedByServer: return "closed by server";
    case DisconnectReason::Replaced: return "replaced";
    case DisconnectReason::PongTimeout: return "pong timeout";
    case DisconnectReason::FastcgiFailure: return "fastcgi failure";
    case DisconnectReason::GoingAway: return "going away";
    case DisconnectReason::ReadError: return "read error";
    case DisconnectReason::ProtocolError: return "protocol error";
    case DisconnectReason::SlowClient: return "slow client";
  }
  return "read error";
}

DisconnectReason ReadFailureReason(std::string_view readError) {
  // A close frame received, or an EOF, which the connection reports as close 1006.
  if (readError.starts_with("websocket: close ")) return DisconnectReason::ClosedByClient;
  if (readError.starts_with("websocket: ")) return DisconnectReason::ProtocolError;
  // The read deadline only a pong extends.
  if (readError.ends_with(": i/o timeout")) return DisconnectReason::PongTimeout;
  return DisconnectReason::ReadError;
}

}  // namespace wsgate::proxy
