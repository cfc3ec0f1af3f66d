#pragma once
// Where the GROUP commands go: this node's groups, and the other nodes as
// one more destination, as client_routing does for SET and DEL. The control
// commands route with the cluster; the cluster node routes what the other
// nodes sent without it. The reads answer for the whole cluster from this
// node's table and the other nodes' memberships as last read from Redis.
// Any thread, as the group table.
#include "platform/bytes.h"
#include "proxy/cluster/client_routing.h"
#include "proxy/cluster/cluster_bus.h"
#include "proxy/groups/client_groups.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace wsgate::proxy {

// Puts this node's clients under `uuids` in `group`; the other ids go to
// `others` (when set), who apply their own bound and tell nothing back.
ClientGroups::Added RouteGroupAdd(ClientGroups& groups, ClusterBus* others, const std::string& group,
                                  const std::vector<std::string>& uuids);
// Takes them out here; the ids of no member here go to `others`.
std::int64_t RouteGroupRemove(ClientGroups& groups, ClusterBus* others, const std::string& group,
                              const std::vector<std::string>& uuids);
// Has `others` queue `message` for their members, then queues it, one
// buffer for all, for each member here, each io thread for its own; the
// members here that took it, once every one has had its push.
boost::asio::awaitable<std::int64_t> RouteGroupSet(ClientGroups& groups, ClusterBus* others, const std::string& group,
                                                   platform::Bytes message);
// Closes every member here, and has `others` close theirs.
PendingAct RouteGroupDel(ClientGroups& groups, ClusterBus* others, const std::string& group);

// The ids in `group`, sorted, each once.
std::vector<std::string> GroupMembers(const ClientGroups& groups, const ClusterBus* others,
                                      const std::string& group);
// The groups the client `uuid` is in, sorted.
std::vector<std::string> GroupsOfClient(ClientGroups& groups, const ClusterBus* others, const std::string& uuid);
// The groups that have members, sorted.
std::vector<std::string> GroupNames(const ClientGroups& groups, const ClusterBus* others);

}  // namespace wsgate::proxy
