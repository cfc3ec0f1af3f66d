#include "proxy/figures/gateway_info.h"

#include "platform/address.h"
#include "platform/logger.h"
#include "proxy/config/version.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace wsgate::proxy {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string number(std::uint64_t value) { return std::to_string(value); }

std::string executablePath() {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

redis::InfoSection serverSection(const GatewayStats& stats, const GatewayFigures& figures,
                                 const std::string& configFile) {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stats.started);
  Fields fields = {
      {"wsgate_version", kVersion},
      {"process_id", number(static_cast<std::uint64_t>(::getpid()))},
      {"uptime_in_seconds", number(static_cast<std::uint64_t>(uptime.count()))},
  };
  // A control listener on a Unix socket has no port.
  if (const auto hostPort = platform::SplitHostPort(figures.controlAddress)) fields.emplace_back("tcp_port", hostPort->port);
  fields.emplace_back("executable", executablePath());
  if (!configFile.empty()) fields.emplace_back("config_file", configFile);
  const ReloadRecord& reloads = stats.reloads;
  fields.emplace_back("last_reload_time", std::to_string(reloads.lastAt.load(std::memory_order_relaxed)));
  fields.emplace_back("last_reload_ok", reloads.lastOk.load(std::memory_order_relaxed) ? "1" : "0");
  fields.emplace_back("reload_failures", number(Read(reloads.failures)));
  return {"Server", std::move(fields)};
}

redis::InfoSection clusterSection(const ClusterFigures& cluster) {
  return {"Cluster",
          {
              {"cluster_name", cluster.name},
              {"cluster_node", cluster.node},
              {"cluster_link", cluster.linkUp ? "up" : "down"},
              {"cluster_nodes", std::to_string(cluster.nodes)},
              {"cluster_messages_dropped", number(cluster.dropped)},
              {"cluster_messages_missed", number(cluster.missed)},
              {"cluster_messages_refused", number(cluster.ignored)},
              {"cluster_envelopes_refused", number(cluster.refused)},
              {"cluster_sentinel_answers_refused", number(cluster.sentinelRefused)},
          }};
}

}  // namespace

std::vector<redis::InfoSection> GatewayInfo(const GatewayStats& stats, const GatewayFigures& figures,
                                            const std::string& configFile) {
  std::vector<redis::InfoSection> sections = {
      serverSection(stats, figures, configFile),
      {"Clients",
       {
           {"websocket_clients", number(figures.websocketClients)},
           {"connected_clients", std::to_string(figures.controlConnections)},
           {"pubsub_clients", number(figures.subscribers)},
           {"blocked_clients", "0"},
           {"groups", number(figures.groups)},
           {"group_memberships", number(figures.groupMemberships)},
       }},
      {"Memory", {{"used_memory", number(figures.residentBytes)}}},
      {"Stats",
       {
           {"messages_received", number(Read(stats.messagesReceived))},
           {"events_published", number(Read(stats.eventsPublished))},
           {"pushes", number(Read(stats.pushes))},
           {"pushes_failed", number(Read(stats.pushesFailed))},
           {"pushes_no_client", number(Read(stats.pushesWithoutClient))},
           {"fcgi_requests", number(Read(stats.fcgiRequests))},
           {"fcgi_failures", number(Read(stats.fcgiConnectFailures) + Read(stats.fcgiExchangeFailures))},
           {"pubsub_channels", number(figures.subscribedChannels)},
           {"total_connections_received", number(figures.controlConnectionsReceived)},
           {"rejected_connections", number(figures.controlConnectionsRejected)},
           {"auth_failures", number(figures.controlAuthFailures)},
           {"total_commands_processed", number(figures.commandsProcessed)},
           {"websocket_connections_accepted", number(Read(stats.connectionsAccepted))},
           {"websocket_refused_origin", number(Read(stats.connectionsRefusedOrigin))},
           {"websocket_refused_handshake", number(Read(stats.connectionsRefusedHandshake))},
           {"websocket_refused_max_clients", number(Read(stats.connectionsRefusedMaxClients))},
           {"websocket_refused_max_clients_per_ip", number(Read(stats.connectionsRefusedMaxPerIp))},
           {"websocket_refused_authorize", number(Read(stats.connectionsRefusedAuthorize))},
           {"bytes_received", number(Read(stats.bytesReceived))},
           {"bytes_pushed", number(Read(stats.bytesPushed))},
           {"slow_client_closes", number(Read(stats.slowClientCloses))},
           {"rate_limit_closes", number(Read(stats.rateLimitCloses))},
           {"fcgi_answers", number(Read(stats.fcgiAnswers))},
           {"log_lines_dropped", number(platform::DroppedLogLines())},
       }},
  };
  if (figures.cluster) sections.push_back(clusterSection(*figures.cluster));
  return sections;
}

}  // namespace wsgate::proxy
