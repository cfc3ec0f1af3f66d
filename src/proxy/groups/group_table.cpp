#include "proxy/groups/group_table.h"

#include <algorithm>

namespace wsgate::proxy {

GroupTable::Added GroupTable::Add(const std::string& group, const std::vector<std::string>& uuids,
                                  const FindClient& find) {
  Added added;
  std::lock_guard lock(mutex_);
  auto existing = groups_.find(group);
  std::vector<ClientRef> joining;
  for (const std::string& uuid : uuids) {
    ClientRef client = find(uuid);
    if (!client || std::find(joining.begin(), joining.end(), client) != joining.end()) continue;
    if (existing != groups_.end()) {
      auto member = existing->second.find(uuid);
      if (member != existing->second.end() && member->second.client == client) continue;
    }
    auto memberOf = groupsOf_.find(client.get());
    const std::size_t groupsNow = memberOf == groupsOf_.end() ? 0 : memberOf->second.size();
    if (groupsNow >= maxGroupsPerClient_) {
      added.overBound = true;
      return added;
    }
    joining.push_back(std::move(client));
  }
  if (joining.empty()) return added;
  auto members = groups_.try_emplace(group).first;
  for (ClientRef& client : joining) {
    // A predecessor under the same id that has not left yet gives way.
    if (members->second.contains(client->UUID)) endMembership(members, client->UUID);
    groupsOf_[client.get()].insert(group);
    members->second.emplace(client->UUID, Member{client, client->IoThread()});
    ++memberships_;
  }
  added.clients = std::move(joining);
  return added;
}

void GroupTable::endMembership(Groups::iterator group, const std::string& uuid) {
  auto member = group->second.find(uuid);
  auto memberOf = groupsOf_.find(member->second.client.get());
  memberOf->second.erase(group->first);
  if (memberOf->second.empty()) groupsOf_.erase(memberOf);
  group->second.erase(member);
  --memberships_;
}

std::vector<GroupTable::ClientRef> GroupTable::Remove(const std::string& group, const std::vector<std::string>& uuids) {
  std::vector<ClientRef> removed;
  std::lock_guard lock(mutex_);
  auto members = groups_.find(group);
  if (members == groups_.end()) return removed;
  for (const std::string& uuid : uuids) {
    auto member = members->second.find(uuid);
    if (member == members->second.end()) continue;
    removed.push_back(member->second.client);
    endMembership(members, uuid);
  }
  if (members->second.empty()) groups_.erase(members);
  return removed;
}

std::vector<std::string> GroupTable::Leave(const Client& client) {
  std::lock_guard lock(mutex_);
  auto memberOf = groupsOf_.find(&client);
  if (memberOf == groupsOf_.end()) return {};
  std::vector<std::string> left(memberOf->second.begin(), memberOf->second.end());
  groupsOf_.erase(memberOf);
  for (const std::string& name : left) {
    auto members = groups_.find(name);
    auto member = members->second.find(client.UUID);
    if (member == members->second.end() || member->second.client.get() != &client) continue;
    members->second.erase(member);
    --memberships_;
    if (members->second.empty()) groups_.erase(members);
  }
  return left;
}

std::vector<GroupTable::ClientRef> GroupTable::Members(const std::string& group) const {
  std::vector<ClientRef> members;
  std::lock_guard lock(mutex_);
  auto found = groups_.find(group);
  if (found == groups_.end()) return members;
  members.reserve(found->second.size());
  for (const auto& [uuid, member] : found->second) members.push_back(member.client);
  return members;
}

ClientsByThread GroupTable::MembersByThread(const std::string& group) const {
  ClientsByThread members;
  std::lock_guard lock(mutex_);
  auto found = groups_.find(group);
  if (found == groups_.end()) return members;
  for (const auto& [uuid, member] : found->second) members.Add(member.thread, member.client);
  return members;
}

std::vector<std::string> GroupTable::GroupsOf(const Client& client) const {
  std::lock_guard lock(mutex_);
  auto memberOf = groupsOf_.find(&client);
  if (memberOf == groupsOf_.end()) return {};
  return {memberOf->second.begin(), memberOf->second.end()};
}

std::vector<GroupMembership> GroupTable::Memberships() const {
  std::vector<GroupMembership> all;
  {
    std::lock_guard lock(mutex_);
    all.reserve(memberships_);
    for (const auto& [group, members] : groups_) {
      for (const auto& [uuid, member] : members) all.push_back({group, uuid});
    }
  }
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<std::string> GroupTable::Names() const {
  std::vector<std::string> names;
  std::lock_guard lock(mutex_);
  names.reserve(groups_.size());
  for (const auto& [group, members] : groups_) names.push_back(group);
  return names;
}

GroupTable::Figures GroupTable::Count() const {
  std::lock_guard lock(mutex_);
  return {groups_.size(), memberships_};
}

void GroupTable::SetMaxGroupsPerClient(std::size_t bound) {
  std::lock_guard lock(mutex_);
  maxGroupsPerClient_ = bound;
}

std::size_t GroupTable::MaxGroupsPerClient() const {
  std::lock_guard lock(mutex_);
  return maxGroupsPerClient_;
}

}  // namespace wsgate::proxy
