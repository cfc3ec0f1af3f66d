#include "proxy/groups/client_groups.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/client/presence_event.h"
#include "proxy/config/config.h"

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

void ClientGroups::Join(const std::shared_ptr<Client>& client, const ConnectGroups& groups) {
  std::size_t passedOver = groups.ignored;
  // Only while it is the registered client of its id: one that already left keeps no group.
  const GroupTable::FindClient stillHere = [&](const std::string& uuid) {
    return clients_.GetClient(uuid) == client ? client : nullptr;
  };
  for (const std::string& group : groups.names) {
    if (group.empty() || group.size() > kMaxGroupNameBytes) {
      ++passedOver;
      continue;
    }
    GroupTable::Added added = table_.Add(group, {client->UUID}, stillHere);
    if (added.overBound) ++passedOver;
    for (const auto& joined : added.clients) publish(*joined, "join", group, {});
  }
  if (passedOver > 0)
    WSGATE_LOG_CLIENT(Warn, client->RemoteAddress(), client->UUID,
                      "client {}[{}] joined its groups without {} of them: no group name, over {} bytes or past {} groups",
                      client->RemoteAddress(), platform::LogText(client->UUID), passedOver, kMaxGroupNameBytes,
                      table_.MaxGroupsPerClient());
}

void ClientGroups::ClientLeft(const Client& client) {
  for (const std::string& group : table_.Leave(client)) publish(client, "leave", group, "disconnected");
}

}  // namespace wsgate::proxy
