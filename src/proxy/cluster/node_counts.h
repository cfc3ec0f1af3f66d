#pragma once
// The cluster's client count as Redis holds it: each node writes its own
// count under a key that expires unless refreshed, and adds up the others'
// from a set of node ids, dropping the ids whose key has expired. Runs on
// the strand of the link it is given, which must outlive it.
#include "proxy/cluster/redis_link.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace wsgate::proxy {

class NodeCounts {
 public:
  NodeCounts(std::string clusterName, std::string node);

  // Writes `local` as this node's count and reads the others'; a refresh
  // still waiting for its replies makes this one a no-op.
  void Refresh(RedisLink& link, std::int64_t local);
  // Takes this node's count out of Redis at once.
  void Leave(RedisLink& link);

  // As last read; safe from any thread.
  std::int64_t Others() const { return others_.load(); }
  std::int64_t Nodes() const { return nodes_.load(); }
  // The other live nodes' ids as last read; on the strand only.
  const std::vector<std::string>& OtherNodes() const { return otherNodes_; }

 private:
  static void onMembers(void* owner, const redisReply* reply);
  static void onCounts(void* owner, const redisReply* reply);

  const std::string clusterName_;
  const std::string node_;
  const std::string countKey_;
  const std::string nodesKey_;
  bool refreshing_ = false;
  RedisLink* link_ = nullptr;  // the link of the refresh under way
  std::vector<std::string> members_;  // the node ids whose counts are being read
  std::vector<std::string> otherNodes_;
  std::atomic<std::int64_t> others_{0};
  std::atomic<std::int64_t> nodes_{1};
};

}  // namespace wsgate::proxy
