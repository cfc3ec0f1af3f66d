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
    case DisconnectReason::EventBacklog: return "event backlog";
    case DisconnectReason::RateLimit: return "rate limit";
  }
  return "read error";
}

DisconnectReason ReadEndReason(platform::websocket::ReadEnd end) {
  using platform::websocket::ReadEnd;
  switch (end) {
    case ReadEnd::ClosedByPeer: return DisconnectReason::ClosedByClient;
    case ReadEnd::ProtocolError:
    case ReadEnd::TooLarge: return DisconnectReason::ProtocolError;
    // The read deadline only a pong extends.
    case ReadEnd::TimedOut: return DisconnectReason::PongTimeout;
    case ReadEnd::IoError: return DisconnectReason::ReadError;
    case ReadEnd::Cancelled: return DisconnectReason::ClosedByServer;
    case ReadEnd::OverBound: return DisconnectReason::SlowClient;
  }
  return DisconnectReason::ReadError;
}

}  // namespace wsgate::proxy
