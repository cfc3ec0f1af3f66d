#include "platform/fcgi/connection_pool.h"

#include "platform/fcgi/connection_pool_ref.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wsgate::platform::fcgi {

namespace asio = boost::asio;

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

asio::awaitable<std::optional<PoolSlot>> ConnectionPool::Take(std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  std::optional<PoolSlot> slot;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      slot.emplace(self, std::move(idle_.back()));
      idle_.pop_back();
    } else if (taken_ < max_) {
      ++taken_;
      slot.emplace(self, std::nullopt);
    } else {
      waiter = std::make_shared<Waiter>(executor);
      waiter->timer.expires_at(deadline);
      waiters_.push_back(waiter);
    }
  }
  if (slot) co_return std::move(slot);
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

void ConnectionPool::putBack(Socket connection) {
  std::lock_guard lock(mutex_);
  std::optional<Socket> handed(std::move(connection));
  if (!handOver(handed)) idle_.push_back(std::move(*handed));
}

void ConnectionPool::free() {
  std::lock_guard lock(mutex_);
  std::optional<Socket> none;
  if (!handOver(none)) --taken_;
}

bool ConnectionPool::handOver(std::optional<Socket>& connection) {
  if (waiters_.empty()) return false;
  std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->served = true;
  waiter->handed = std::move(connection);
  asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  return true;
}

}  // namespace wsgate::platform::fcgi
