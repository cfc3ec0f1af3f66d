#pragma once
// The gateway's figures that are read rather than counted: who is connected
// now, on both sides, and what the process holds. INFO and the metrics
// listener both take them from here.
#include "proxy/client/registry.h"
#include "redis/handler.h"

#include <cstdint>

namespace wsgate::redis {
class Server;
}

namespace wsgate::proxy {

struct GatewayFigures {
  std::uint64_t websocketClients = 0;
  std::int64_t controlConnections = 0;
  std::uint64_t controlConnectionsReceived = 0;
  std::uint64_t commandsProcessed = 0;
  std::uint64_t subscribers = 0;     // control connections subscribed to a channel
  std::uint64_t subscribedChannels = 0;
  std::uint64_t residentBytes = 0;
};

// `subscriptions` is the handler whose subscription table the control
// subscribers are in; `server` may be null (not yet, or no longer, there).
GatewayFigures ReadGatewayFigures(redis::RedisHandler& subscriptions, RequestClients& clients,
                                  const redis::Server* server);

}  // namespace wsgate::proxy
