#include "proxy/cluster/node_groups.h"

#include "proxy/cluster/envelope.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <string_view>

namespace wsgate::proxy {

namespace {

// As a node's client count: a node that dies leaves the memberships within this time.
constexpr std::chrono::milliseconds kMembershipsExpiry{3000};

std::string_view textOf(const redisReply* reply) { return {reply->str, reply->len}; }

// The memberships of one node's value; none from a value no node writes.
void appendMemberships(std::string_view value, std::vector<GroupMembership>& out) {
  std::optional<std::vector<std::string>> words = DecodeWords(value);
  if (!words || words->size() % 2 != 0) return;
  for (std::size_t i = 0; i < words->size(); i += 2) out.push_back({std::move((*words)[i]), std::move((*words)[i + 1])});
}

}  // namespace

NodeGroups::NodeGroups(std::string clusterName, std::string node)
    : clusterName_(std::move(clusterName)), key_(NodeGroupsKey(clusterName_, node)) {}

void NodeGroups::Refresh(redisAsyncContext* context, const std::vector<GroupMembership>& local,
                         const std::vector<std::string>& otherNodes) {
  if (refreshing_) return;
  std::vector<std::string> words;
  words.reserve(local.size() * 2);
  for (const GroupMembership& membership : local) {
    words.push_back(membership.group);
    words.push_back(membership.uuid);
  }
  const std::string value = EncodeWords(words);
  const std::string expiry = std::to_string(kMembershipsExpiry.count());
  redisAsyncCommand(context, nullptr, nullptr, "SET %b %b PX %b", key_.data(), key_.size(), value.data(),
                    value.size(), expiry.data(), expiry.size());
  if (otherNodes.empty()) {
    Forget();
    return;
  }
  std::vector<std::string> command{"MGET"};
  for (const std::string& node : otherNodes) command.push_back(NodeGroupsKey(clusterName_, node));
  std::vector<const char*> argv;
  std::vector<std::size_t> sizes;
  for (const std::string& word : command) {
    argv.push_back(word.data());
    sizes.push_back(word.size());
  }
  // hiredis copies the arguments before it returns.
  refreshing_ = redisAsyncCommandArgv(context, onMemberships, this, static_cast<int>(argv.size()), argv.data(),
                                      sizes.data()) == REDIS_OK;
}

void NodeGroups::Leave(redisAsyncContext* context) {
  redisAsyncCommand(context, nullptr, nullptr, "DEL %b", key_.data(), key_.size());
}

void NodeGroups::Forget() {
  std::lock_guard lock(mutex_);
  others_.reset();
}

std::vector<GroupMembership> NodeGroups::Others() const {
  std::shared_ptr<const std::vector<GroupMembership>> others;
  {
    std::lock_guard lock(mutex_);
    others = others_;
  }
  return others ? *others : std::vector<GroupMembership>{};
}

void NodeGroups::onMemberships(redisAsyncContext*, void* reply, void* privdata) {
  auto* groups = static_cast<NodeGroups*>(privdata);
  groups->refreshing_ = false;
  const auto* answer = static_cast<const redisReply*>(reply);
  if (!answer || answer->type != REDIS_REPLY_ARRAY) return;
  auto others = std::make_shared<std::vector<GroupMembership>>();
  for (std::size_t i = 0; i < answer->elements; ++i) {
    if (answer->element[i]->type == REDIS_REPLY_STRING) appendMemberships(textOf(answer->element[i]), *others);
  }
  std::sort(others->begin(), others->end());
  std::lock_guard lock(groups->mutex_);
  groups->others_ = std::move(others);
}

}  // namespace wsgate::proxy
