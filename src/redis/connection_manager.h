#pragma once
// Counts the live control connections so that Stop can wait for them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace wsgate::redis {

class ConnectionManager {
 public:
  void Add(std::int64_t delta);
  void Done();
  // Suspends (never blocks) until no connection is counted or `limit` has
  // passed; true when none is left.
  boost::asio::awaitable<bool> Wait(std::chrono::steady_clock::duration limit);
  std::int64_t Counter() const;

 private:
  boost::asio::awaitable<bool> waitOnStrand(std::chrono::steady_clock::duration limit);

  mutable std::mutex mutex_;
  std::int64_t counter_ = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace wsgate::redis
