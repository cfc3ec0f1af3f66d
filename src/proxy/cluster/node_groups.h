#pragma once
// The cluster's group memberships as Redis holds them: each node writes its
// own under a key that expires unless refreshed (as its client count), and
// reads the other live nodes' into a snapshot that the GROUP reads answer
// from. Refresh and Leave run on the strand of the link they are given;
// Others is safe from any thread.
#include "proxy/cluster/redis_link.h"
#include "proxy/groups/group_membership.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wsgate::proxy {

class NodeGroups {
 public:
  NodeGroups(std::string clusterName, std::string node);

  // Writes `local` as this node's memberships and reads those of
  // `otherNodes`; a refresh still waiting for its reply makes this one a no-op.
  void Refresh(RedisLink& link, const std::vector<GroupMembership>& local,
               const std::vector<std::string>& otherNodes);
  // Takes this node's memberships out of Redis at once.
  void Leave(RedisLink& link);
  // Forgets the other nodes' memberships: the link is down.
  void Forget();

  // As last read, by group then id.
  std::vector<GroupMembership> Others() const;

 private:
  static void onMemberships(void* owner, const redisReply* reply);

  const std::string clusterName_;
  const std::string key_;
  bool refreshing_ = false;
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<GroupMembership>> others_;  // under mutex_
};

}  // namespace wsgate::proxy
