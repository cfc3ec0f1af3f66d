#include "proxy/client/registry.h"

#include "platform/async_countdown.h"
#include "platform/log_text.h"
#include "platform/logger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace wsgate::proxy {

namespace asio = boost::asio;

RequestClients::Registered RequestClients::AddNewClient(std::string uuid,
                                                       std::shared_ptr<platform::websocket::Connection> conn,
                                                       ClientRequest request) {
  auto client = Client::NewClient(uuid, std::move(conn), std::move(request), context_, settings_);
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(mutex_);
    auto [it, added] = clients_.try_emplace(uuid, client);
    if (!added) previous = std::exchange(it->second, client);
  }
  if (registrationObserver_) registrationObserver_(client->UUID);
  return {std::move(client), std::move(previous)};
}

void RequestClients::RemoveClient(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client->UUID);
  if (it != clients_.end() && it->second == client) clients_.erase(it);
}

std::optional<std::string> RequestClients::PushMessage(const std::string& uuid, platform::Bytes message) {
  // The push may write to the socket: not under the registry lock.
  std::shared_ptr<Client> client = GetClient(uuid);
  if (!client) return fmt::format("not found client {}", uuid);
  return client->PushMessage(std::move(message));
}

namespace {

// Clients one task pushes to in a broadcast. A push queues the frame and
// wakes the client's strand, a microsecond or so each, so thousands of
// clients are spread over the io threads; below this many, one task does all.
constexpr std::size_t kBroadcastChunk = 256;

void pushToEach(std::span<const std::shared_ptr<Client>> clients, const platform::Bytes& message) {
  for (const auto& client : clients) {
    if (auto error = client->PushMessage(message))
      WSGATE_LOG("broadcast message to {} failed {}", platform::LogText(client->UUID), platform::LogText(*error));
  }
}

struct Broadcast {
  Broadcast(asio::any_io_executor executor, std::size_t chunks) : chunksLeft(std::move(executor), chunks) {}
  std::vector<std::shared_ptr<Client>> clients;
  platform::AsyncCountdown chunksLeft;
};

std::span<const std::shared_ptr<Client>> chunk(const std::vector<std::shared_ptr<Client>>& clients, std::size_t index) {
  const std::size_t first = index * kBroadcastChunk;
  return std::span(clients).subspan(first, std::min(kBroadcastChunk, clients.size() - first));
}

}  // namespace

std::vector<std::shared_ptr<Client>> RequestClients::snapshot() {
  std::vector<std::shared_ptr<Client>> clients;
  std::lock_guard lock(mutex_);
  clients.reserve(clients_.size());
  for (const auto& [uuid, client] : clients_) clients.push_back(client);
  return clients;
}

asio::awaitable<void> RequestClients::BroadcastMessage(platform::Bytes message) {
  std::vector<std::shared_ptr<Client>> clients = snapshot();
  const std::size_t chunks = (clients.size() + kBroadcastChunk - 1) / kBroadcastChunk;
  if (chunks <= 1) {
    pushToEach(clients, message);
    co_return;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto broadcast = std::make_shared<Broadcast>(executor, chunks - 1);
  broadcast->clients = std::move(clients);
  for (std::size_t index = 1; index < chunks; ++index) {
    // A chunk runs on the strand of its first client: the strands of
    // different connections run in parallel.
    asio::post(broadcast->clients[index * kBroadcastChunk]->connection()->executor(), [broadcast, message, index] {
      pushToEach(chunk(broadcast->clients, index), message);
      broadcast->chunksLeft.Arrive();
    });
  }
  pushToEach(chunk(broadcast->clients, 0), message);
  // Returns only when every client had its push, so that the next command
  // of the same control connection pushes after this one.
  co_await broadcast->chunksLeft.Wait();
}

std::int64_t RequestClients::Number() {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(clients_.size());
}

std::shared_ptr<Client> RequestClients::GetClient(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(uuid);
  return it == clients_.end() ? nullptr : it->second;
}

namespace {

// Runs `end` on every client at once, each on its own strand, and returns
// when all have returned: one slow client must not hold up the others.
asio::awaitable<void> endEach(std::vector<std::shared_ptr<Client>> clients,
                              std::function<asio::awaitable<void>(std::shared_ptr<Client>)> end) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto ended = std::make_shared<platform::AsyncCountdown>(executor, clients.size());
  for (auto& client : clients) {
    auto task = end(std::move(client));
    asio::co_spawn(executor, std::move(task), [ended](std::exception_ptr) { ended->Arrive(); });
  }
  co_await ended->Wait();
}

asio::awaitable<void> closeClient(std::shared_ptr<Client> client) { co_await client->Close(); }

asio::awaitable<void> goAwayClient(std::shared_ptr<Client> client, std::chrono::steady_clock::time_point deadline) {
  co_await client->GoAway(deadline);
}

}  // namespace

// g++ 12 destroys a temporary with captures inside a co_await expression
// twice, so the tasks below are made before they are awaited.

boost::asio::awaitable<void> RequestClients::RemoveAll() {
  auto task = endEach(snapshot(), closeClient);
  co_await std::move(task);
}

boost::asio::awaitable<void> RequestClients::GoAwayAll(std::chrono::steady_clock::time_point deadline) {
  auto task = endEach(snapshot(), [deadline](std::shared_ptr<Client> client) {
    return goAwayClient(std::move(client), deadline);
  });
  co_await std::move(task);
}

}  // namespace wsgate::proxy
