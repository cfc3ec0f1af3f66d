#include "proxy/client/registry.h"

#include "platform/log_text.h"
#include "platform/logger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <vector>

namespace wsgate::proxy {

namespace asio = boost::asio;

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
  // The push may write to the socket: not under the registry lock.
  std::shared_ptr<Client> client = GetClient(uuid);
  if (!client) return fmt::format("not found client {}", uuid);
  return client->PushMessage(std::move(message));
}

namespace {

// Clients one task pushes to in a broadcast. Pushes are socket writes of a
// few microseconds each, so thousands of clients are spread over the io
// threads; below this many, one task does all.
constexpr std::size_t kBroadcastChunk = 256;

using ChunksDone = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void pushToEach(std::span<const std::shared_ptr<Client>> clients, const platform::Bytes& message) {
  for (const auto& client : clients) {
    if (auto error = client->PushMessage(message))
      WSGATE_LOG("broadcast message to {} failed {}", platform::LogText(client->UUID), platform::LogText(*error));
  }
}

struct Broadcast {
  Broadcast(asio::any_io_executor executor, std::size_t chunks) : chunksLeft(chunks), done(std::move(executor), 1) {}
  std::vector<std::shared_ptr<Client>> clients;
  std::atomic<std::size_t> chunksLeft;
  ChunksDone done;
};

std::span<const std::shared_ptr<Client>> chunk(const std::vector<std::shared_ptr<Client>>& clients, std::size_t index) {
  const std::size_t first = index * kBroadcastChunk;
  return std::span(clients).subspan(first, std::min(kBroadcastChunk, clients.size() - first));
}

}  // namespace

asio::awaitable<void> RequestClients::BroadcastMessage(platform::Bytes message) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.reserve(clients_.size());
    for (const auto& [uuid, client] : clients_) clients.push_back(client);
  }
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
      if (--broadcast->chunksLeft == 0) broadcast->done.try_send(boost::system::error_code{});
    });
  }
  pushToEach(chunk(broadcast->clients, 0), message);
  // Returns only when every client had its push, so that the next command
  // of the same control connection pushes after this one.
  co_await broadcast->done.async_receive(asio::as_tuple(asio::use_awaitable));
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
