#include "proxy/client/registry.h"

#include "platform/async_countdown.h"
#include "platform/escaped_exception.h"
#include "platform/log_text.h"
#include "platform/logger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <span>
#include <unordered_map>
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
  if (previous && departureObserver_) departureObserver_(*previous);
  if (registrationObserver_) registrationObserver_(client->UUID);
  return {std::move(client), std::move(previous)};
}

void RequestClients::RemoveClient(const std::shared_ptr<Client>& client) {
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(client->UUID);
    if (it != clients_.end() && it->second == client) clients_.erase(it);
  }
  if (departureObserver_) departureObserver_(*client);
}

std::optional<std::string> RequestClients::PushMessage(const std::string& uuid, platform::Bytes message) {
  // The push may write to the socket: not under the registry lock.
  std::shared_ptr<Client> client = GetClient(uuid);
  if (!client) return fmt::format("not found client {}", uuid);
  return client->PushMessage(std::move(message));
}

namespace {

// Below this many clients one task pushes to all; above, each io thread
// pushes to its own clients.
constexpr std::size_t kBroadcastSpread = 256;

// The pushes queued.
std::int64_t pushToEach(std::span<const std::shared_ptr<Client>> clients,
                        const platform::websocket::OutgoingMessage& message, std::string_view kind) {
  std::int64_t queued = 0;
  for (const auto& client : clients) {
    if (auto error = client->PushMessage(message)) {
      WSGATE_LOG("{} message to {} failed {}", kind, platform::LogText(client->UUID), platform::LogText(*error));
    } else {
      ++queued;
    }
  }
  return queued;
}

// The clients of each io thread: a push wakes its client's strand, and a
// wake-up from the strand's own thread costs no cross-thread signal.
std::vector<std::vector<std::shared_ptr<Client>>> byThread(std::vector<std::shared_ptr<Client>> clients) {
  std::vector<std::vector<std::shared_ptr<Client>>> groups;
  std::unordered_map<const asio::execution_context*, std::size_t> groupOf;
  for (auto& client : clients) {
    const asio::execution_context* context = &asio::query(client->connection()->executor(), asio::execution::context);
    auto [it, added] = groupOf.try_emplace(context, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(std::move(client));
  }
  return groups;
}

}  // namespace

std::vector<std::shared_ptr<Client>> RequestClients::snapshot() {
  std::vector<std::shared_ptr<Client>> clients;
  std::lock_guard lock(mutex_);
  clients.reserve(clients_.size());
  for (const auto& [uuid, client] : clients_) clients.push_back(client);
  return clients;
}

asio::awaitable<void> RequestClients::BroadcastMessage(platform::Bytes bytes) {
  co_await PushToEach(snapshot(), std::move(bytes), "broadcast");
}

asio::awaitable<std::int64_t> RequestClients::PushToEach(std::vector<std::shared_ptr<Client>> clients,
                                                          platform::Bytes bytes, std::string_view kind) {
  // One for every client and thread: deflated once for each window agreed.
  auto message = std::make_shared<const platform::websocket::OutgoingMessage>(std::move(bytes));
  if (clients.size() <= kBroadcastSpread) co_return pushToEach(clients, *message, kind);
  auto groups = std::make_shared<std::vector<std::vector<std::shared_ptr<Client>>>>(byThread(std::move(clients)));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto groupsLeft = std::make_shared<platform::AsyncCountdown>(executor, groups->size());
  auto queued = std::make_shared<std::atomic<std::int64_t>>(0);
  for (std::size_t index = 0; index < groups->size(); ++index) {
    // On the strand of the group's first client, on the group's thread.
    asio::post((*groups)[index].front()->connection()->executor(), [groups, groupsLeft, message, queued, index, kind] {
      queued->fetch_add(pushToEach((*groups)[index], *message, kind), std::memory_order_relaxed);
      groupsLeft->Arrive();
    });
  }
  // Returns only when every client had its push, so that the next command
  // of the same control connection pushes after this one.
  co_await groupsLeft->Wait();
  co_return queued->load(std::memory_order_relaxed);
}

std::int64_t RequestClients::Number() {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(clients_.size());
}

std::vector<std::string> RequestClients::UUIDs() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> uuids;
  uuids.reserve(clients_.size());
  for (const auto& entry : clients_) uuids.push_back(entry.first);
  return uuids;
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
    asio::co_spawn(executor, std::move(task), [ended](std::exception_ptr escaped) {
      platform::LogEscaped("end of a client", escaped);
      ended->Arrive();
    });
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
  auto task = CloseEach(snapshot());
  co_await std::move(task);
}

boost::asio::awaitable<void> RequestClients::CloseEach(std::vector<std::shared_ptr<Client>> clients) {
  auto task = endEach(std::move(clients), closeClient);
  co_await std::move(task);
}

boost::asio::awaitable<void> RequestClients::GoAwayAll(std::chrono::steady_clock::time_point deadline) {
  auto task = endEach(snapshot(), [deadline](std::shared_ptr<Client> client) {
    return goAwayClient(std::move(client), deadline);
  });
  co_await std::move(task);
}

}  // namespace wsgate::proxy
