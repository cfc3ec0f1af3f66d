#include "proxy/redis/gateway_figures.h"

#include "redis/server.h"

#include <unistd.h>

#include <cstdio>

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

GatewayFigures ReadGatewayFigures(redis::RedisHandler& subscriptions, RequestClients& clients,
                                  const redis::Server* server) {
  GatewayFigures figures;
  figures.websocketClients = static_cast<std::uint64_t>(clients.Number());
  if (server) {
    figures.controlConnections = server->ConnectionCount();
    figures.controlConnectionsReceived = server->ConnectionsReceived();
    figures.commandsProcessed = server->CommandsProcessed();
  }
  const redis::SubscriptionTable::Figures table = subscriptions.Channels().Count();
  figures.subscribers = table.subscribers;
  figures.subscribedChannels = table.channels;
  figures.residentBytes = residentBytes();
  return figures;
}

}  // namespace wsgate::proxy
