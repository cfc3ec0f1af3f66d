#pragma once
// The gateway's figures that are read rather than counted: who is connected
// now, on both sides, what the process holds and what the cluster reports.
// INFO and the metrics listener both take them from here, read once per
// command or scrape, on the thread that asks.
#include "proxy/figures/cluster_figures.h"
#include "redis/handler.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wsgate::redis {
class Server;
}

namespace wsgate::proxy {

struct GatewayFigures {
  std::uint64_t websocketClients = 0;
  std::int64_t controlConnections = 0;
  std::uint64_t controlConnectionsReceived = 0;
  std::uint64_t controlConnectionsRejected = 0;  // past max_control_connections
  std::uint64_t controlAuthFailures = 0;         // wrong passwords given
  std::uint64_t commandsProcessed = 0;
  std::vector<std::pair<std::string, std::uint64_t>> commandCounts;  // per command name
  std::uint64_t subscribers = 0;     // control connections subscribed to a channel
  std::uint64_t subscribedChannels = 0;
  std::uint64_t groups = 0;            // this node's groups with members
  std::uint64_t groupMemberships = 0;  // and their memberships
  std::uint64_t residentBytes = 0;
  std::string controlAddress;  // the control listener's; empty without one
  std::optional<ClusterFigures> cluster;  // none for a node that runs alone
};

// `subscriptions` is the handler whose subscription table the control
// subscribers are in; `server` may be null (not yet, or no longer, there).
GatewayFigures ReadGatewayFigures(redis::RedisHandler& subscriptions, std::uint64_t websocketClients,
                                  const redis::Server* server, std::optional<ClusterFigures> cluster);

}  // namespace wsgate::proxy
