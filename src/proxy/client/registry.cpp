#include "proxy/client/registry.h"

#include "platform/async_countdown.h"
#include "platform/escaped_exception.h"
#include "platform/log_text.h"
#include "platform/logger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace wsgate::proxy {

namespace asio = boost::asio;

RequestClients::Registered RequestClients::AddNewClient(std::string uuid,
                                                       std::shared_ptr<platform::websocket::Connection> conn,
                                                       ClientRequest request) {
  if (!request.Config) request.Config = context_.config.Current();
  auto client = Client::NewClient(std::move(uuid), std::move(conn), std::move(request), context_, settings_);
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(mutex_);
    auto [it, added] = clients_.insert(client);
    if (!added) {
      // The entry moves to the successor without a new node.
      auto entry = clients_.extract(it);
      previous = std::exchange(entry.value(), client);
      clients_.insert(std::move(entry));
    }
  }
  if (previous && departureObserver_) departureObserver_(*previous);
  if (registrationObserver_) registrationObserver_(client->UUID);
  return {std::move(client), std::move(previous)};
}

void RequestClients::RemoveClient(const std::shared_ptr<Client>& client) {
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(std::string_view(client->UUID));
    if (it != clients_.end() && *it == client) clients_.erase(it);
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
      WSGATE_LOG_CLIENT(Warn, client->RemoteAddress(), client->UUID, "{} message to {} failed {}", kind,
                        platform::LogText(client->UUID), platform::LogText(*error));
    } else {
      ++queued;
    }
  }
  return queued;
}

}  // namespace

std::vector<std::shared_ptr<Client>> RequestClients::snapshot() {
  std::vector<std::shared_ptr<Client>> clients;
  std::lock_guard lock(mutex_);
  clients.assign(clients_.begin(), clients_.end());
  return clients;
}

asio::awaitable<void> RequestClients::BroadcastMessage(platform::Bytes bytes) {
  ClientsByThread clients;
  for (auto& client : snapshot()) {
    const void* thread = client->IoThread();
    clients.Add(thread, std::move(client));
  }
  co_await PushToEach(std::move(clients), std::move(bytes), "broadcast");
}

asio::awaitable<std::int64_t> RequestClients::PushToEach(ClientsByThread clients, platform::Bytes bytes,
                                                          std::string_view kind) {
  // One for every client and thread: deflated once for each window agreed.
  auto message = std::make_shared<const platform::websocket::OutgoingMessage>(std::move(bytes));
  if (clients.size() <= kBroadcastSpread) {
    std::int64_t queued = 0;
    for (const auto& bucket : clients.buckets()) queued += pushToEach(bucket, *message, kind);
    co_return queued;
  }
  auto groups = std::make_shared<std::vector<ClientsByThread::Bucket>>(std::move(clients.buckets()));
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
  for (const auto& client : clients_) uuids.push_back(client->UUID);
  return uuids;
}

std::shared_ptr<Client> RequestClients::GetClient(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(std::string_view(uuid));
  return it == clients_.end() ? nullptr : *it;
}

namespace {

using Clock = std::chrono::steady_clock;
using ClientEnd = std::function<asio::awaitable<void>(std::shared_ptr<Client>)>;

// Runs `end` on every client, each on its own strand, the i-th of n at i/n
// of `spread` from now, and returns when all have returned: one slow client
// must not hold up the others. Those whose time came while this task waited
// start together, so a busy thread ends them in a batch rather than late.
asio::awaitable<void> endSpread(std::vector<std::shared_ptr<Client>> clients, Clock::duration spread,
                                ClientEnd end) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto ended = std::make_shared<platform::AsyncCountdown>(executor, clients.size());
  asio::steady_timer timer(executor);
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 spread * (static_cast<double>(i) / static_cast<double>(clients.size())));
    if (due > Clock::now()) {
      timer.expires_at(due);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto task = end(std::move(clients[i]));
    asio::co_spawn(executor, std::move(task), [ended](std::exception_ptr escaped) {
      platform::LogEscaped("end of a client", escaped);
      ended->Arrive();
    });
  }
  co_await ended->Wait();
}

// As endSpread, all at once.
asio::awaitable<void> endEach(std::vector<std::shared_ptr<Client>> clients, ClientEnd end) {
  auto task = endSpread(std::move(clients), Clock::duration::zero(), std::move(end));
  co_await std::move(task);
}

asio::awaitable<void> closeClient(std::shared_ptr<Client> client) { co_await client->Close(); }

asio::awaitable<void> goAwayClient(std::shared_ptr<Client> client, Clock::time_point deadline,
                                   Client::StopFrame frame) {
  co_await client->GoAway(deadline, frame);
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

boost::asio::awaitable<void> RequestClients::GoAwayAll(Clock::time_point deadline, Client::StopFrame frame) {
  auto task = endEach(snapshot(), [deadline, frame](std::shared_ptr<Client> client) {
    return goAwayClient(std::move(client), deadline, frame);
  });
  co_await std::move(task);
}

boost::asio::awaitable<void> RequestClients::RestartAll(Clock::duration spread, Clock::time_point deadline) {
  auto task = endSpread(snapshot(), spread, [deadline](std::shared_ptr<Client> client) {
    return goAwayClient(std::move(client), deadline, Client::StopFrame::ServiceRestart);
  });
  co_await std::move(task);
}

}  // namespace wsgate::proxy
