#pragma once
// What INFO reports of one gateway: the process, its clients on both sides
// and its counters, read at the moment of the command.
#include "proxy/client/registry.h"
#include "proxy/client/gateway_stats.h"
#include "redis/handler.h"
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

// The sections Server, Clients and Stats; `subscriptions` is the handler
// whose subscription table the control subscribers are in.
std::vector<redis::InfoSection> GatewayInfo(redis::RedisHandler& subscriptions, RequestClients& clients,
                                            const GatewayStats& stats, const InfoSources& sources);

}  // namespace wsgate::proxy
