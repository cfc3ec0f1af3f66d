#pragma once
// The groups of this node's connected clients: named sets that a back end
// fills by client id and then pushes to, disconnects or counts as one. A
// membership belongs to one connected client, not to its id: it ends when
// that client leaves the registry (a replacement under the same id starts
// in no group), and a group without members does not exist.
//
// Every method may be called from any thread; one mutex guards the table
// and is never held while a client is pushed to, closed or told of.
#include "proxy/client/client.h"
#include "proxy/client/clients_by_thread.h"
#include "proxy/groups/group_membership.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wsgate::proxy {

// The longest group name taken: names travel in every event and in what a
// node keeps in Redis.
inline constexpr std::size_t kMaxGroupNameBytes = 200;

class GroupTable {
 public:
  using ClientRef = std::shared_ptr<Client>;
  // The client registered now under an id, or null.
  using FindClient = std::function<ClientRef(const std::string& uuid)>;

  // `maxGroupsPerClient` bounds the groups one client is in at once.
  explicit GroupTable(std::size_t maxGroupsPerClient) : maxGroupsPerClient_(maxGroupsPerClient) {}
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;

  struct Added {
    std::vector<ClientRef> clients;  // those newly in the group
    bool overBound = false;          // one would pass its bound: nothing changed
  };
  // Puts the clients that `find` knows under `uuids` in `group`; unknown ids
  // and members already in it are skipped. `find` runs under the table's
  // lock, so that a client cannot leave between being found and joining.
  Added Add(const std::string& group, const std::vector<std::string>& uuids, const FindClient& find);
  // Takes the clients under `uuids` out of `group`; those that were in it.
  std::vector<ClientRef> Remove(const std::string& group, const std::vector<std::string>& uuids);
  // Ends every membership of `client`; the groups it was in.
  std::vector<std::string> Leave(const Client& client);

  // The members of `group` now, by id.
  std::vector<ClientRef> Members(const std::string& group) const;
  // The same, sorted by io thread for a push to all of them.
  ClientsByThread MembersByThread(const std::string& group) const;
  // The groups `client` is in, by name.
  std::vector<std::string> GroupsOf(const Client& client) const;
  // Every membership, by group then id.
  std::vector<GroupMembership> Memberships() const;
  // The groups that have members, by name.
  std::vector<std::string> Names() const;

  struct Figures {
    std::uint64_t groups = 0;
    std::uint64_t memberships = 0;
  };
  Figures Count() const;

  // A new bound holds for the joins after it: a client already past it
  // keeps its groups and joins no more.
  void SetMaxGroupsPerClient(std::size_t bound);
  std::size_t MaxGroupsPerClient() const;

 private:
  struct Member {
    ClientRef client;
    // Its Client::IoThread, kept so that a push to the group needs no look at each client.
    const void* thread;
  };
  using Groups = std::map<std::string, std::unordered_map<std::string, Member>>;
  // Ends one membership; the caller holds the lock and erases nothing else.
  void endMembership(Groups::iterator group, const std::string& uuid);

  mutable std::mutex mutex_;
  std::size_t maxGroupsPerClient_;  // guarded by mutex_
  // Per group, its members by id: only the connected client of an id is one.
  Groups groups_;
  // Per member, the groups it is in.
  std::unordered_map<const Client*, std::set<std::string>> groupsOf_;
  std::uint64_t memberships_ = 0;
};

}  // namespace wsgate::proxy
