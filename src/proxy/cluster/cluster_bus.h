#pragma once
// What the control commands and the registry see of the cluster: a way to
// tell the other nodes, and the cluster-wide figures. Every call returns at
// once, whatever state Redis is in.
#include "proxy/cluster/envelope.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsgate::proxy {

// The node's view of the cluster, for INFO and the metrics.
struct ClusterFigures {
  std::string name;
  std::string node;
  bool linkUp = false;
  std::int64_t nodes = 1;     // live nodes, this one included
  std::uint64_t dropped = 0;  // messages for other nodes that were dropped
};

class ClusterBus {
 public:
  virtual ~ClusterBus() = default;
  // Sends the act to the other nodes; dropped (and counted) while the link
  // to Redis is down or too far behind.
  virtual void Forward(EnvelopeKind kind, std::string_view target, std::string_view message) = 0;
  // Whether the node is in the cluster now: both connections up and subscribed.
  virtual bool LinkUp() const = 0;
  // `local` plus the other nodes' client counts as last read from Redis;
  // just `local` while the link is down.
  virtual std::int64_t Number(std::int64_t local) const = 0;
  virtual ClusterFigures Figures() const = 0;
  // INFO's Cluster section, from Figures.
  std::vector<std::pair<std::string, std::string>> InfoFields() const {
    const ClusterFigures figures = Figures();
    return {
        {"cluster_name", figures.name},
        {"cluster_node", figures.node},
        {"cluster_link", figures.linkUp ? "up" : "down"},
        {"cluster_nodes", std::to_string(figures.nodes)},
        {"cluster_messages_dropped", std::to_string(figures.dropped)},
    };
  }
};

}  // namespace wsgate::proxy
