#pragma once
// The groups of this node's clients as the control commands and the cluster
// act on them: the membership table, filled from the registry's clients,
// and the join and leave events each change publishes. Thread contract as
// the table's: any thread; events are published after the table's lock is
// released.
#include "proxy/client/connect_groups.h"
#include "proxy/client/registry.h"
#include "proxy/groups/group_table.h"

#include <string>
#include <vector>

namespace wsgate::proxy {

class ClientGroups {
 public:
  ClientGroups(RequestClients& clients, std::size_t maxGroupsPerClient)
      : clients_(clients), table_(maxGroupsPerClient) {}

  struct Added {
    std::int64_t count = 0;               // newly in the group
    bool overBound = false;               // nothing changed
    std::vector<std::string> notHere;     // ids of no client of this node
  };
  // Puts the clients of this node under `uuids` in `group`, each told by a
  // join event.
  Added Add(const std::string& group, const std::vector<std::string>& uuids);
  struct Removed {
    std::int64_t count = 0;
    std::vector<std::string> notHere;  // ids of no member here
  };
  // Takes them out, each told by a leave event with the reason "removed".
  Removed Remove(const std::string& group, const std::vector<std::string>& uuids);
  // Puts a client that is connecting in the groups it names, each told by
  // a join event, as far as the bounds allow: names that are empty or over
  // kMaxGroupNameBytes, and those past max_groups_per_client, are passed
  // over, and one log line says how many.
  void Join(const std::shared_ptr<Client>& client, const ConnectGroups& groups);
  // max_groups_per_client from now on (GroupTable::SetMaxGroupsPerClient).
  void SetMaxGroupsPerClient(std::size_t bound) { table_.SetMaxGroupsPerClient(bound); }
  // Ends the memberships of a client that left the registry, each told by
  // a leave event with the reason "disconnected".
  void ClientLeft(const Client& client);

  const GroupTable& table() const { return table_; }
  RequestClients& clients() { return clients_; }

 private:
  RequestClients& clients_;
  GroupTable table_;
};

}  // namespace wsgate::proxy
