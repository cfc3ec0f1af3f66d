#include "proxy/cluster/node_groups.h"

#include "proxy/cluster/envelope.h"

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

void NodeGroups::Refresh(RedisLink& link, const std::vector<GroupMembership>& local,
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
  const std::string_view set[] = {"SET", key_, value, "PX", expiry};
  link.Command(RedisLink::IgnoreReply, this, set);
  if (otherNodes.empty()) {
    Forget();
    return;
  }
  std::vector<std::string> keys;
  for (const std::string& node : otherNodes) keys.push_back(NodeGroupsKey(clusterName_, node));
  std::vector<std::string_view> command{"MGET"};
  command.insert(command.end(), keys.begin(), keys.end());
  refreshing_ = link.Command(onMemberships, this, command);
}

void NodeGroups::Leave(RedisLink& link) {
  const std::string_view del[] = {"DEL", key_};
  link.Command(RedisLink::IgnoreReply, this, del);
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

void NodeGroups::onMemberships(void* owner, const redisReply* answer) {
  auto* groups = static_cast<NodeGroups*>(owner);
  groups->refreshing_ = false;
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
