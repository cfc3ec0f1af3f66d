#include "proxy/cluster/node_counts.h"

#include "proxy/cluster/envelope.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <charconv>
#include <chrono>
#include <string_view>

namespace wsgate::proxy {

namespace {

// How long a count lives without a refresh (nodes refresh every second): a
// node that dies leaves the sum within this time.
constexpr std::chrono::milliseconds kCountExpiry{3000};

NodeCounts* countsOf(void* privdata) { return static_cast<NodeCounts*>(privdata); }

std::string_view textOf(const redisReply* reply) { return {reply->str, reply->len}; }

bool isArray(const redisReply* reply) { return reply && reply->type == REDIS_REPLY_ARRAY; }

}  // namespace

NodeCounts::NodeCounts(std::string clusterName, std::string node)
    : clusterName_(std::move(clusterName)), node_(std::move(node)), countKey_(NodeCountKey(clusterName_, node_)),
      nodesKey_(ClusterNodesKey(clusterName_)) {}

void NodeCounts::Refresh(redisAsyncContext* context, std::int64_t local) {
  if (refreshing_) return;
  const std::string count = std::to_string(local);
  const std::string expiry = std::to_string(kCountExpiry.count());
  redisAsyncCommand(context, nullptr, nullptr, "SET %b %b PX %b", countKey_.data(), countKey_.size(), count.data(),
                    count.size(), expiry.data(), expiry.size());
  redisAsyncCommand(context, nullptr, nullptr, "SADD %b %b", nodesKey_.data(), nodesKey_.size(), node_.data(),
                    node_.size());
  refreshing_ =
      redisAsyncCommand(context, onMembers, this, "SMEMBERS %b", nodesKey_.data(), nodesKey_.size()) == REDIS_OK;
}

void NodeCounts::Leave(redisAsyncContext* context) {
  redisAsyncCommand(context, nullptr, nullptr, "DEL %b", countKey_.data(), countKey_.size());
  redisAsyncCommand(context, nullptr, nullptr, "SREM %b %b", nodesKey_.data(), nodesKey_.size(), node_.data(),
                    node_.size());
}

void NodeCounts::onMembers(redisAsyncContext* context, void* reply, void* privdata) {
  NodeCounts* counts = countsOf(privdata);
  const auto* answer = static_cast<const redisReply*>(reply);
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
  std::vector<std::string> words{"MGET"};
  for (const std::string& member : counts->members_) words.push_back(NodeCountKey(counts->clusterName_, member));
  std::vector<const char*> argv;
  std::vector<std::size_t> sizes;
  for (const std::string& word : words) {
    argv.push_back(word.data());
    sizes.push_back(word.size());
  }
  // hiredis copies the arguments before it returns.
  if (redisAsyncCommandArgv(context, onCounts, counts, static_cast<int>(argv.size()), argv.data(), sizes.data()) !=
      REDIS_OK)
    counts->refreshing_ = false;
}

void NodeCounts::onCounts(redisAsyncContext* context, void* reply, void* privdata) {
  NodeCounts* counts = countsOf(privdata);
  counts->refreshing_ = false;
  const auto* answer = static_cast<const redisReply*>(reply);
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
      redisAsyncCommand(context, nullptr, nullptr, "SREM %b %b", counts->nodesKey_.data(), counts->nodesKey_.size(),
                        member.data(), member.size());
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
