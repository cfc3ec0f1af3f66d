#pragma once
// The control command GROUP and its subcommands ADD, REMOVE, SET, DEL,
// MEMBERS, COUNT, OF, LIST and HELP: one row of the command table that
// checks each subcommand's arguments as redis-server does and routes it to
// this node's groups and, while it is in one, to the cluster. The row runs
// on its connection's strand; the cluster is read when a command runs, so
// it may be set after the row is made, before the control server starts.
#include "proxy/cluster/cluster_bus.h"
#include "proxy/groups/client_groups.h"
#include "redis/command_table.h"

namespace wsgate::proxy {

// `cluster` is where the handler keeps its cluster, null for a node alone.
redis::Command GroupCommandRow(ClientGroups& groups, ClusterBus* const& cluster);

}  // namespace wsgate::proxy
