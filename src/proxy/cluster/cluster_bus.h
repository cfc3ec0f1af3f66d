#pragma once
// What the control commands and the registry see of the cluster: a way to
// tell the other nodes, and the cluster-wide figures. Every call returns at
// once, whatever state Redis is in.
#include "proxy/cluster/envelope.h"
#include "proxy/figures/cluster_figures.h"
#include "proxy/groups/group_membership.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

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
  // The group memberships of the other nodes as last read from Redis, by
  // group then id; none while the link is down.
  virtual std::vector<GroupMembership> OtherMemberships() const = 0;
};

}  // namespace wsgate::proxy
