#include "proxy/figures/metrics.h"

#include "proxy/figures/process_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <initializer_list>
#include <utility>
#include <vector>

namespace wsgate::proxy {

namespace {

using prometheus::Labels;
using prometheus::Registry;

// One family per metric, each with its label sets and their values.
struct Series {
  Labels labels;
  double value;
};

void counters(Registry& registry, const std::string& name, const std::string& help,
              std::initializer_list<Series> series) {
  auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  for (const Series& one : series) family.Add(one.labels).Increment(one.value);
}

void counter(Registry& registry, const std::string& name, const std::string& help, std::uint64_t value) {
  counters(registry, name, help, {{{}, static_cast<double>(value)}});
}

void gauge(Registry& registry, const std::string& name, const std::string& help, double value) {
  prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({}).Set(value);
}

double real(std::uint64_t value) { return static_cast<double>(value); }

void websocketMetrics(Registry& registry, const GatewayStats& stats, const GatewayFigures& figures) {
  gauge(registry, "wsgate_websocket_clients", "WebSocket clients connected now", real(figures.websocketClients));
  gauge(registry, "wsgate_groups", "Groups with members on this node now", real(figures.groups));
  gauge(registry, "wsgate_group_memberships", "Group memberships of this node's clients now",
        real(figures.groupMemberships));
  counter(registry, "wsgate_websocket_connections_accepted_total", "WebSocket handshakes completed",
          Read(stats.connectionsAccepted));
  counters(registry, "wsgate_websocket_connections_refused_total", "WebSocket handshakes refused, by reason",
           {{{{"reason", "origin"}}, real(Read(stats.connectionsRefusedOrigin))},
            {{{"reason", "bad_handshake"}}, real(Read(stats.connectionsRefusedHandshake))},
            {{{"reason", "max_clients"}}, real(Read(stats.connectionsRefusedMaxClients))},
            {{{"reason", "max_clients_per_ip"}}, real(Read(stats.connectionsRefusedMaxPerIp))},
            {{{"reason", "authorize"}}, real(Read(stats.connectionsRefusedAuthorize))}});
  counter(registry, "wsgate_websocket_rate_limit_closes_total", "WebSocket clients closed for sending past their rate",
          Read(stats.rateLimitCloses));
  counter(registry, "wsgate_websocket_messages_received_total", "Text messages received from WebSocket clients",
          Read(stats.messagesReceived));
  counter(registry, "wsgate_websocket_received_bytes_total", "Payload bytes of the messages received from clients",
          Read(stats.bytesReceived));
  counter(registry, "wsgate_websocket_pushed_bytes_total", "Payload bytes of the messages pushed to clients",
          Read(stats.bytesPushed));
  counters(registry, "wsgate_pushes_total", "Messages pushed to WebSocket clients, by result",
           {{{{"result", "delivered"}}, real(Read(stats.pushes))},
            {{{"result", "failed"}}, real(Read(stats.pushesFailed))},
            {{{"result", "no_client"}}, real(Read(stats.pushesWithoutClient))},
            {{{"result", "slow_client_closed"}}, real(Read(stats.slowClientCloses))}});
}

void controlMetrics(Registry& registry, const GatewayStats& stats, const GatewayFigures& figures) {
  counter(registry, "wsgate_events_published_total", "Client events handed to control subscribers",
          Read(stats.eventsPublished));
  gauge(registry, "wsgate_control_subscribers", "Control connections subscribed to a channel now",
        real(figures.subscribers));
  gauge(registry, "wsgate_control_connections", "Control connections open now",
        static_cast<double>(figures.controlConnections));
  counter(registry, "wsgate_control_connections_received_total", "Control connections accepted",
          figures.controlConnectionsReceived);
  counter(registry, "wsgate_control_connections_rejected_total",
          "Control connections refused for passing max_control_connections", figures.controlConnectionsRejected);
  counter(registry, "wsgate_control_auth_failures_total", "Wrong passwords given on the control port",
          figures.controlAuthFailures);
  auto& commands = prometheus::BuildCounter()
                       .Name("wsgate_control_commands_total")
                       .Help("Control commands dispatched, by command name")
                       .Register(registry);
  for (const auto& [name, count] : figures.commandCounts) {
    commands.Add({{"command", name}}).Increment(real(count));
  }
}

void fastcgiMetrics(Registry& registry, const GatewayStats& stats) {
  counters(registry, "wsgate_fastcgi_requests_total", "FastCGI exchanges ended, by result",
           {{{{"result", "answered"}}, real(Read(stats.fcgiAnswers))},
            {{{"result", "connect_failed"}}, real(Read(stats.fcgiConnectFailures))},
            {{{"result", "failed"}}, real(Read(stats.fcgiExchangeFailures))}});
  const auto& bounds = LatencyHistogram::kBounds;
  auto& histogram = prometheus::BuildHistogram()
                        .Name("wsgate_fastcgi_request_duration_seconds")
                        .Help("Time from the start of a FastCGI exchange to its answer or failure")
                        .Register(registry)
                        .Add({}, prometheus::Histogram::BucketBoundaries(bounds.begin(), bounds.end()));
  const auto buckets = stats.fcgiLatency.Buckets();
  histogram.ObserveMultiple(std::vector<double>(buckets.begin(), buckets.end()), stats.fcgiLatency.SumSeconds());
}

void clusterMetrics(Registry& registry, const ClusterFigures& cluster) {
  prometheus::BuildGauge()
      .Name("wsgate_cluster_node_info")
      .Help("This node of the cluster, as labels")
      .Register(registry)
      .Add({{"cluster", cluster.name}, {"node", cluster.node}})
      .Set(1);
  gauge(registry, "wsgate_cluster_link_up", "Whether the node's link to the cluster's Redis is up",
        cluster.linkUp ? 1 : 0);
  gauge(registry, "wsgate_cluster_nodes", "Live nodes of the cluster, this one included", real(cluster.nodes));
  counter(registry, "wsgate_cluster_messages_dropped_total", "Messages for other nodes dropped, Redis being down or slow",
          cluster.dropped);
  counter(registry, "wsgate_cluster_missed_total",
          "Messages from other nodes trimmed from a stream before this node read them", cluster.missed);
  counter(registry, "wsgate_cluster_refused_total", "Entries in the cluster's streams that no node wrote",
          cluster.ignored);
  counter(registry, "wsgate_cluster_envelopes_refused_total",
          "Messages read from the cluster's Redis and refused, their seal missing or not verifying", cluster.refused);
  counter(registry, "wsgate_cluster_sentinel_answers_refused_total",
          "Answers of sentinels refused, being no master address", cluster.sentinelRefused);
}

void configMetrics(Registry& registry, const ReloadRecord& reloads) {
  gauge(registry, "wsgate_config_last_reload_timestamp_seconds",
        "Time of the last configuration reload since the Unix epoch, 0 before the first",
        static_cast<double>(reloads.lastAt.load(std::memory_order_relaxed)));
  gauge(registry, "wsgate_config_last_reload_success", "Whether the last configuration reload applied its file",
        reloads.lastOk.load(std::memory_order_relaxed) ? 1 : 0);
  counter(registry, "wsgate_config_reload_failures_total", "Configuration reloads refused for an error",
          Read(reloads.failures));
}

}  // namespace

std::string MetricsText(const GatewayStats& stats, const GatewayFigures& figures) {
  Registry registry;
  gauge(registry, "wsgate_start_time_seconds", "Start time of the process since the Unix epoch",
        std::chrono::duration<double>(stats.startedAt.time_since_epoch()).count());
  gauge(registry, "wsgate_resident_memory_bytes", "Resident memory of the process", real(figures.residentBytes));
  configMetrics(registry, stats.reloads);
  websocketMetrics(registry, stats, figures);
  controlMetrics(registry, stats, figures);
  if (figures.cluster) clusterMetrics(registry, *figures.cluster);
  fastcgiMetrics(registry, stats);
  AddProcessMetrics(registry);
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

}  // namespace wsgate::proxy
