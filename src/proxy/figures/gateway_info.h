#pragma once
// What INFO reports of one gateway: the process, its clients on both sides,
// its counters and its cluster, from figures read at the moment of the
// command. Pure: safe from any thread.
#include "proxy/figures/gateway_figures.h"
#include "proxy/figures/gateway_stats.h"
#include "redis/info_text.h"

#include <memory>
#include <string>
#include <vector>

namespace wsgate::redis {
class Server;
}

namespace wsgate::proxy {

// What INFO reports that the handler does not hold itself.
struct InfoSources {
  std::weak_ptr<const redis::Server> controlServer;
  std::string configFile;  // absolute; empty when not known
};

// The sections Server, Clients, Memory and Stats, then Cluster for a node of one.
std::vector<redis::InfoSection> GatewayInfo(const GatewayStats& stats, const GatewayFigures& figures,
                                            const std::string& configFile);

}  // namespace wsgate::proxy
