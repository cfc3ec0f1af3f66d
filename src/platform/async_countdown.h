#pragma once
// Waits for a known number of tasks that may end on any thread: each calls
// Arrive once, and Wait returns once all have (at once if none were counted).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>

namespace wsgate::platform {

class AsyncCountdown {
 public:
  AsyncCountdown(boost::asio::any_io_executor executor, std::size_t count) : left_(count), done_(std::move(executor), 1) {
    if (count == 0) done_.try_send(boost::system::error_code{});
  }

  void Arrive() {
    if (--left_ == 0) done_.try_send(boost::system::error_code{});
  }

  boost::asio::awaitable<void> Wait() {
    co_await done_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  std::atomic<std::size_t> left_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

}  // namespace wsgate::platform
