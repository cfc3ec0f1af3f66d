#include "proxy/cluster/node_counts.h"

#include "proxy/cluster/envelope.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <chrono>
#include <string_view>

namespace wsgate::proxy {

namespace {

// How long a count lives without a refresh (nodes refresh every second): a
// node that dies leaves the sum within this time.
constexpr std::chrono::milliseconds kCountExpiry{3000};

NodeCounts* countsOf(void* owner) { return static_cast<NodeCounts*>(owner); }

std::string_view textOf(const redisReply* reply) { return {reply->str, reply->len}; }

bool isArray(const redisReply* reply) { return reply && reply->type == REDIS_REPLY_ARRAY; }

}  // namespace

NodeCounts::NodeCounts(std::string clusterName, std::string node)
    : clusterName_(std::move(clusterName)), node_(std::move(node)), countKey_(NodeCountKey(clusterName_, node_)),
      nodesKey_(ClusterNodesKey(clusterName_)) {}

void NodeCounts::Refresh(RedisLink& link, std::int64_t local) {
  if (refreshing_) return;
  const std::string count = std::to_string(local);
  const std::string expiry = std::to_string(kCountExpiry.count());
  const std::string_view set[] = {"SET", countKey_, count, "PX", expiry};
  link.Command(RedisLink::IgnoreReply, this, set);
  const std::string_view add[] = {"SADD", nodesKey_, node_};
  link.Command(RedisLink::IgnoreReply, this, add);
  const std::string_view members[] = {"SMEMBERS", nodesKey_};
  link_ = &link;
  refreshing_ = link.Command(onMembers, this, members);
}

void NodeCounts::Leave(RedisLink& link) {
  const std::string_view del[] = {"DEL", countKey_};
  link.Command(RedisLink::IgnoreReply, this, del);
  const std::string_view remove[] = {"SREM", nodesKey_, node_};
  link.Command(RedisLink::IgnoreReply, this, remove);
}

void NodeCounts::onMembers(void* owner, const redisReply* answer) {
  NodeCounts* counts = countsOf(owner);
  counts->members_.clear();
  if (isArray(answer)) {
    for (std::size_t i = 0; i < answer->elements; ++i) {
      if (answer->element[i]->type == REDIS_REPLY_STRING) counts->members_.emplace_back(textOf(answer->element[i]));
    }
  }
  if (counts->members_.empty()) {
    counts->refreshing_ = false;
    return;
  }
  std::vector<std::string> keys;
  for (const std::string& member : counts->members_) keys.push_back(NodeCountKey(counts->clusterName_, member));
  std::vector<std::string_view> words{"MGET"};
  words.insert(words.end(), keys.begin(), keys.end());
  counts->refreshing_ = counts->link_->Command(onCounts, counts, words);
}

void NodeCounts::onCounts(void* owner, const redisReply* answer) {
  NodeCounts* counts = countsOf(owner);
  counts->refreshing_ = false;
  if (!isArray(answer) || answer->elements != counts->members_.size()) return;
  std::int64_t others = 0;
  std::int64_t nodes = 1;  // this one
  counts->otherNodes_.clear();
  for (std::size_t i = 0; i < answer->elements; ++i) {
    const std::string& member = counts->members_[i];
    const redisReply* count = answer->element[i];
    if (member == counts->node_) continue;
    if (count->type != REDIS_REPLY_STRING) {
      // The node's count expired: it is gone.
      const std::string_view remove[] = {"SREM", counts->nodesKey_, member};
      counts->link_->Command(RedisLink::IgnoreReply, counts, remove);
      continue;
    }
    std::int64_t clients = 0;
    const std::string_view text = textOf(count);
    std::from_chars(text.data(), text.data() + text.size(), clients);
    others += clients;
    ++nodes;
    counts->otherNodes_.push_back(member);
  }
  counts->others_ = others;
  counts->nodes_ = nodes;
}

}  // namespace wsgate::proxy
