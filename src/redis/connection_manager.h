#pragma once
// Counts the live control connections so that Stop can wait for them, and
// knows them so that Stop can end the idle ones at once.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace wsgate::redis {

class Connection;

class ConnectionManager {
 public:
  void Add(std::int64_t delta);
  void Done();
  // Called on the connection's strand once its object exists, and
  // `Forget` before it ends; a connection tracked after StopAll is told to
  // stop at once.
  void Track(const std::shared_ptr<Connection>& conn);
  void Forget(const Connection& conn);
  // Tells every tracked connection, on its strand, to end once idle.
  void StopAll();
  // Suspends (never blocks) until no connection is counted or `limit` has
  // passed; true when none is left.
  boost::asio::awaitable<bool> Wait(std::chrono::steady_clock::duration limit);
  std::int64_t Counter() const;

 private:
  boost::asio::awaitable<bool> waitOnStrand(std::chrono::steady_clock::duration limit);

  mutable std::mutex mutex_;
  std::int64_t counter_ = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
  bool stopping_ = false;
};

}  // namespace wsgate::redis
