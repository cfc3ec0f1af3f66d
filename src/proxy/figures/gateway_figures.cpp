#include "proxy/figures/gateway_figures.h"

#include "redis/server.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace wsgate::proxy {

namespace {

// The resident set, as redis-server's used_memory stands for what it holds.
std::uint64_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

GatewayFigures ReadGatewayFigures(redis::RedisHandler& subscriptions, std::uint64_t websocketClients,
                                  const redis::Server* server, std::optional<ClusterFigures> cluster) {
  GatewayFigures figures;
  figures.websocketClients = websocketClients;
  if (server) {
    figures.controlConnections = server->ConnectionCount();
    figures.controlConnectionsReceived = server->ConnectionsReceived();
    figures.commandsProcessed = server->CommandsProcessed();
    figures.controlConnectionsRejected = server->ConnectionsRejected();
    figures.controlAuthFailures = server->FailedAuths();
    figures.commandCounts = server->CommandCounts();
    figures.controlAddress = server->Address();
  }
  const redis::SubscriptionTable::Figures table = subscriptions.Channels().Count();
  figures.subscribers = table.subscribers;
  figures.subscribedChannels = table.channels;
  figures.residentBytes = residentBytes();
  figures.cluster = std::move(cluster);
  return figures;
}

}  // namespace wsgate::proxy
