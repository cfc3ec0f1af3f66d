#include "proxy/redis/gateway_info.h"

#include "platform/address.h"
#include "proxy/config/version.h"
#include "redis/channel_writer.h"
#include "redis/server.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unordered_set>

namespace wsgate::proxy {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string number(std::uint64_t value) { return std::to_string(value); }

// The resident set, as redis-server's used_memory stands for what it holds.
std::uint64_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string executablePath() {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

redis::InfoSection serverSection(const GatewayStats& stats, const InfoSources& sources,
                                 const std::shared_ptr<const redis::Server>& server) {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stats.started);
  Fields fields = {
      {"wsgate_version", kVersion},
      {"process_id", number(static_cast<std::uint64_t>(::getpid()))},
      {"uptime_in_seconds", number(static_cast<std::uint64_t>(uptime.count()))},
  };
  // A control listener on a Unix socket has no port.
  if (server) {
    if (const auto hostPort = platform::SplitHostPort(server->Address())) fields.emplace_back("tcp_port", hostPort->port);
  }
  fields.emplace_back("executable", executablePath());
  if (!sources.configFile.empty()) fields.emplace_back("config_file", sources.configFile);
  return {"Server", std::move(fields)};
}

struct Subscriptions {
  std::uint64_t connections = 0;
  std::uint64_t channels = 0;
};

Subscriptions countSubscriptions(redis::RedisHandler& handler) {
  return handler.WithSubChannels([](redis::HashSubChannels& table) {
    std::unordered_set<redis::ConnectionId> owners;
    for (const auto& [name, writers] : table) {
      for (const auto& writer : writers) owners.insert(writer->Owner);
    }
    return Subscriptions{owners.size(), table.size()};
  });
}

}  // namespace

std::vector<redis::InfoSection> GatewayInfo(redis::RedisHandler& subscriptions, RequestClients& clients,
                                            const GatewayStats& stats, const InfoSources& sources) {
  const std::shared_ptr<const redis::Server> server = sources.controlServer.lock();
  const Subscriptions subscribed = countSubscriptions(subscriptions);
  const std::int64_t controlConnections = server ? server->ConnectionCount() : 0;
  return {
      serverSection(stats, sources, server),
      {"Clients",
       {
           {"websocket_clients", std::to_string(clients.Number())},
           {"connected_clients", std::to_string(controlConnections)},
           {"pubsub_clients", number(subscribed.connections)},
           {"blocked_clients", "0"},
       }},
      {"Memory", {{"used_memory", number(residentBytes())}}},
      {"Stats",
       {
           {"messages_received", number(Read(stats.messagesReceived))},
           {"events_published", number(Read(stats.eventsPublished))},
           {"pushes", number(Read(stats.pushes))},
           {"pushes_failed", number(Read(stats.pushesFailed))},
           {"fcgi_requests", number(Read(stats.fcgiRequests))},
           {"fcgi_failures", number(Read(stats.fcgiFailures))},
           {"pubsub_channels", number(subscribed.channels)},
           {"total_connections_received", number(server ? server->ConnectionsReceived() : 0)},
           {"total_commands_processed", number(server ? server->CommandsProcessed() : 0)},
       }},
  };
}

}  // namespace wsgate::proxy
