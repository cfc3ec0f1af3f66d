/*
 * Keeps a count of live connections and a weak registry of them under one mutex, for an orderly
 * shutdown. StopAll raises a flag and asks the registered connections to end, Done wakes the
 * waiters when the count reaches zero, and Wait suspends until then or until its limit.
 */
#include "redis/connection_manager.h"

#include "redis/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace wsgate::redis {

namespace asio = boost::asio;

void ConnectionManager::Add(std::int64_t delta) {
  std::lock_guard lock(mutex_);
  counter_ += delta;
}

void ConnectionManager::Done() {
  std::vector<std::shared_ptr<asio::steady_timer>> wake;
  {
    std::lock_guard lock(mutex_);
    if (--counter_ == 0) wake.swap(waiters_);
  }
  // A timer is not thread-safe, so it is cancelled on its own strand; the captured pointer keeps
  // it alive until then.
  for (auto& timer : wake) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void ConnectionManager::Track(const std::shared_ptr<Connection>& conn) {
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    connections_.emplace(conn.get(), conn);
    // Read under the lock that covers the insertion: either StopAll finds this connection in the
    // map, or the flag is seen here.
    stopping = stopping_;
  }
  if (stopping) conn->StopWhenIdle();
}

void ConnectionManager::Forget(const Connection& conn) {
  std::lock_guard lock(mutex_);
  connections_.erase(&conn);
}

void ConnectionManager::StopAll() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [raw, weak] : connections_) {
      if (auto conn = weak.lock()) live.push_back(std::move(conn));
    }
  }
  for (auto& conn : live) asio::post(conn->Executor(), [conn] { conn->StopWhenIdle(); });
}

std::int64_t ConnectionManager::Counter() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

asio::awaitable<bool> ConnectionManager::Wait(std::chrono::steady_clock::duration limit) {
  // The wait runs on a strand of its own, so a wake-up posted there cannot
  // overtake the start of the timer's wait.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, waitOnStrand(limit), asio::use_awaitable);
}

asio::awaitable<bool> ConnectionManager::waitOnStrand(std::chrono::steady_clock::duration limit) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  {
    std::lock_guard lock(mutex_);
    // Checked and registered under one lock, so Done cannot reach zero in between and miss this
    // timer.
    if (counter_ == 0) co_return true;
    waiters_.push_back(timer);
  }
  boost::system::error_code woken;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, woken));
  std::lock_guard lock(mutex_);
  // After a timeout the timer is still listed; after a wake-up Done has already taken it out. The
  // count, not the wake-up cause, decides the result.
  std::erase(waiters_, timer);
  co_return counter_ == 0;
}

}  // namespace wsgate::redis
