#include "proxy/cluster/group_routing.h"

#include <algorithm>
#include <utility>

namespace wsgate::proxy {

namespace {

std::vector<GroupMembership> otherMemberships(const ClusterBus* others) {
  return others ? others->OtherMemberships() : std::vector<GroupMembership>{};
}

std::vector<std::string> sortedOnce(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

ClientGroups::Added RouteGroupAdd(ClientGroups& groups, ClusterBus* others, const std::string& group,
                                  const std::vector<std::string>& uuids) {
  ClientGroups::Added added = groups.Add(group, uuids);
  if (others && !added.overBound && !added.notHere.empty())
    others->Forward(EnvelopeKind::GroupAdd, group, EncodeWords(added.notHere));
  return added;
}

std::int64_t RouteGroupRemove(ClientGroups& groups, ClusterBus* others, const std::string& group,
                              const std::vector<std::string>& uuids) {
  ClientGroups::Removed removed = groups.Remove(group, uuids);
  if (others && !removed.notHere.empty())
    others->Forward(EnvelopeKind::GroupRemove, group, EncodeWords(removed.notHere));
  return removed.count;
}

boost::asio::awaitable<std::int64_t> RouteGroupSet(ClientGroups& groups, ClusterBus* others, const std::string& group,
                                                   platform::Bytes message) {
  if (others) others->Forward(EnvelopeKind::GroupSet, group, *message);
  return RequestClients::PushToEach(groups.table().MembersByThread(group), std::move(message), "group");
}

PendingAct RouteGroupDel(ClientGroups& groups, ClusterBus* others, const std::string& group) {
  if (others) others->Forward(EnvelopeKind::GroupDel, group, {});
  std::vector<std::shared_ptr<Client>> members = groups.table().Members(group);
  if (members.empty()) return std::nullopt;
  return RequestClients::CloseEach(std::move(members));
}

std::vector<std::string> GroupMembers(const ClientGroups& groups, const ClusterBus* others,
                                      const std::string& group) {
  std::vector<std::string> uuids;
  for (const auto& member : groups.table().Members(group)) uuids.push_back(member->UUID);
  for (GroupMembership& membership : otherMemberships(others)) {
    if (membership.group == group) uuids.push_back(std::move(membership.uuid));
  }
  return sortedOnce(std::move(uuids));
}

std::vector<std::string> GroupsOfClient(ClientGroups& groups, const ClusterBus* others, const std::string& uuid) {
  std::vector<std::string> names;
  if (std::shared_ptr<Client> client = groups.clients().GetClient(uuid)) names = groups.table().GroupsOf(*client);
  for (GroupMembership& membership : otherMemberships(others)) {
    if (membership.uuid == uuid) names.push_back(std::move(membership.group));
  }
  return sortedOnce(std::move(names));
}

std::vector<std::string> GroupNames(const ClientGroups& groups, const ClusterBus* others) {
  std::vector<std::string> names = groups.table().Names();
  for (GroupMembership& membership : otherMemberships(others)) names.push_back(std::move(membership.group));
  return sortedOnce(std::move(names));
}

}  // namespace wsgate::proxy
