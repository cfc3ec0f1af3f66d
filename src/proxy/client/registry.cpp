#include "proxy/client/registry.h"

#include "platform/logger.h"

#include <fmt/format.h>

#include <vector>

namespace wsgate::proxy {

RequestClients Clients;

std::shared_ptr<Client> RequestClients::AddNewClient(std::string uuid,
                                                     std::shared_ptr<platform::websocket::Connection> conn,
                                                     ClientRequest request) {
  std::lock_guard lock(mutex_);
  ++num_;
  auto client = Client::NewClient(uuid, std::move(conn), std::move(request), settings_);
  clients_.insert_or_assign(std::move(uuid), client);
  return client;
}

boost::asio::awaitable<void> RequestClients::RemoveClient(const std::string& uuid) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(uuid);
    if (it == clients_.end()) co_return;
    client = std::move(it->second);
    clients_.erase(it);
    --num_;
  }
  // Outside the lock: Remove waits for the client's Close, which must never
  // wait behind a registry operation. The entry is already gone, so a Close
  // that returns finds the UUID free for a new registration.
  co_await client->Remove();
}

std::optional<std::string> RequestClients::PushMessage(const std::string& uuid, platform::Bytes message) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(uuid);
  if (it == clients_.end()) return fmt::format("not found client {}", uuid);
  return it->second->PushMessage(std::move(message));
}

void RequestClients::BroadcastMessage(const platform::Bytes& message) {
  std::lock_guard lock(mutex_);
  for (const auto& [uuid, client] : clients_) {
    if (auto error = client->PushMessage(message)) WSGATE_LOG("broadcast message to {} failed {}", uuid, *error);
  }
}

std::int64_t RequestClients::Number() {
  std::lock_guard lock(mutex_);
  return num_;
}

std::shared_ptr<Client> RequestClients::GetClient(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(uuid);
  return it == clients_.end() ? nullptr : it->second;
}

boost::asio::awaitable<void> RequestClients::RemoveAll() {
  std::vector<std::shared_ptr<Client>> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot.reserve(clients_.size());
    for (const auto& [uuid, client] : clients_) snapshot.push_back(client);
  }
  for (const auto& client : snapshot) co_await client->Close();
}

}  // namespace wsgate::proxy
