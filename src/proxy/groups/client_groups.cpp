#include "proxy/groups/client_groups.h"

#include "proxy/client/presence_event.h"

#include <algorithm>
#include <unordered_set>

namespace wsgate::proxy {

namespace {

void publish(const Client& client, std::string_view type, const std::string& group, std::string_view reason) {
  PublishGroupEvent(client.context(), client.UUID, client.Identity(), type, group, reason);
}

}  // namespace

ClientGroups::Added ClientGroups::Add(const std::string& group, const std::vector<std::string>& uuids) {
  Added result;
  GroupTable::Added added = table_.Add(group, uuids, [&](const std::string& uuid) {
    GroupTable::ClientRef client = clients_.GetClient(uuid);
    if (!client) result.notHere.push_back(uuid);
    return client;
  });
  if (added.overBound) return {.count = 0, .overBound = true, .notHere = {}};
  result.count = static_cast<std::int64_t>(added.clients.size());
  for (const auto& client : added.clients) publish(*client, "join", group, {});
  return result;
}

ClientGroups::Removed ClientGroups::Remove(const std::string& group, const std::vector<std::string>& uuids) {
  const std::vector<GroupTable::ClientRef> removed = table_.Remove(group, uuids);
  Removed result{.count = static_cast<std::int64_t>(removed.size()), .notHere = {}};
  std::unordered_set<std::string_view> gone;
  for (const auto& client : removed) {
    gone.insert(client->UUID);
    publish(*client, "leave", group, "removed");
  }
  for (const std::string& uuid : uuids) {
    if (!gone.contains(uuid)) result.notHere.push_back(uuid);
  }
  return result;
}

void ClientGroups::ClientLeft(const Client& client) {
  for (const std::string& group : table_.Leave(client)) publish(client, "leave", group, "disconnected");
}

}  // namespace wsgate::proxy
