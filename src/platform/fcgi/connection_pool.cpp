#include "platform/fcgi/connection_pool.h"

#include "platform/fcgi/connection_pool_ref.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iterator>

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wsgate::platform::fcgi {

namespace asio = boost::asio;

namespace {

// How many waiters of other contexts the first waiter lets go before it: a
// connection then mostly stays on its thread under load, and nobody waits
// longer than a few more exchanges than in turn.
constexpr std::size_t kMaxPassedBy = 8;

const asio::execution_context* ContextOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

}  // namespace

std::shared_ptr<ConnectionPool> MakeConnectionPool(std::size_t maxConnections) {
  return std::make_shared<ConnectionPool>(maxConnections);
}

PoolSlot::PoolSlot(std::shared_ptr<ConnectionPool> pool, std::optional<boost::asio::ip::tcp::socket> idle)
    : pool_(std::move(pool)), idle_(std::move(idle)) {}

PoolSlot::~PoolSlot() {
  if (!pool_) return;
  if (idle_) {
    pool_->putBack(std::move(*idle_));
  } else {
    pool_->free();
  }
}

std::optional<boost::asio::ip::tcp::socket> PoolSlot::TakeIdle() {
  auto idle = std::move(idle_);
  idle_.reset();
  return idle;
}

void PoolSlot::PutBack(boost::asio::ip::tcp::socket connection) {
  pool_->putBack(std::move(connection));
  pool_.reset();
}

ConnectionPool::Waiter::Waiter(const asio::any_io_executor& executor)
    : timer(executor), context(ContextOf(executor)) {}

asio::awaitable<std::optional<PoolSlot>> ConnectionPool::Take(std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::execution_context* context = ContextOf(executor);
  std::optional<PoolSlot> slot;
  std::optional<Place> place;
  {
    std::lock_guard lock(mutex_);
    place = takeFree(context);
  }
  if (place) co_return std::optional<PoolSlot>(std::in_place, self, std::move(*place));
  // Every request of every io thread takes the lock: the waiter is made
  // outside it, and a place freed meanwhile is looked for once more.
  auto waiter = std::make_shared<Waiter>(executor);
  waiter->timer.expires_at(deadline);
  {
    std::lock_guard lock(mutex_);
    place = takeFree(context);
    if (!place) waiters_.push_back(waiter);
  }
  if (place) co_return std::optional<PoolSlot>(std::in_place, self, std::move(*place));
  // Nothing suspends between joining the queue and starting the wait, and the
  // wake-up runs on this executor: it cannot come before the wait began.
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(mutex_);
    if (waiter->served) {
      slot.emplace(self, std::move(waiter->handed));
    } else {
      std::erase(waiters_, waiter);
    }
  }
  co_return std::move(slot);
}

std::optional<ConnectionPool::Place> ConnectionPool::takeFree(const asio::execution_context* context) {
  if (!idle_.empty()) {
    const auto here =
        std::find_if(idle_.rbegin(), idle_.rend(), [context](const Idle& idle) { return idle.context == context; });
    const auto taken = here == idle_.rend() ? std::prev(idle_.end()) : std::prev(here.base());
    Place place(std::move(taken->connection));
    idle_.erase(taken);
    return place;
  }
  if (taken_ < max_) {
    ++taken_;
    return Place();
  }
  return std::nullopt;
}

void ConnectionPool::putBack(Socket connection) {
  const asio::execution_context* context = ContextOf(connection.get_executor());
  std::optional<Socket> handed(std::move(connection));
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = handOver(handed, context);
    if (!waiter) idle_.push_back(Idle{std::move(*handed), context});
  }
  if (waiter) wake(waiter);
}

void ConnectionPool::free() {
  std::optional<Socket> none;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = handOver(none, nullptr);
    if (!waiter) --taken_;
  }
  if (waiter) wake(waiter);
}

std::shared_ptr<ConnectionPool::Waiter> ConnectionPool::handOver(std::optional<Socket>& connection,
                                                                 const asio::execution_context* context) {
  if (waiters_.empty()) return nullptr;
  auto chosen = waiters_.begin();
  if (connection && waiters_.front()->passedBy < kMaxPassedBy) {
    const auto here = std::find_if(waiters_.begin(), waiters_.end(),
                                   [context](const std::shared_ptr<Waiter>& w) { return w->context == context; });
    if (here != waiters_.end() && here != chosen) {
      ++waiters_.front()->passedBy;
      chosen = here;
    }
  }
  std::shared_ptr<Waiter> waiter = std::move(*chosen);
  waiters_.erase(chosen);
  waiter->served = true;
  waiter->handed = std::move(connection);
  return waiter;
}

void ConnectionPool::wake(const std::shared_ptr<Waiter>& waiter) {
  asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

}  // namespace wsgate::platform::fcgi
