#pragma once
// An unbuffered channel with a non-blocking send, for one receiving coroutine.
//
// try_send succeeds only while the receiver is parked in receive() at that
// instant; a value it accepted is always delivered. close() wakes the
// receiver. receive() may also end at a deadline, which is how the periodic
// pings are built without a second timer.
//
// The receiver sleeps on its own timer; a sender wakes it by posting a cancel
// to the receiver's executor. A generation number stops a late wake-up from
// cutting a later receive short. Must be owned by a std::shared_ptr.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace wsgate::platform {

enum class HandoffStatus { Value, Timeout, Closed };

template <class T>
struct Received {
  HandoffStatus status;
  T value{};
};

template <class T>
class Handoff : public std::enable_shared_from_this<Handoff<T>> {
 public:
  using Clock = std::chrono::steady_clock;

  // `receiverExecutor` is the strand the receiving coroutine runs on.
  explicit Handoff(boost::asio::any_io_executor receiverExecutor) : timer_(std::move(receiverExecutor)) {}

  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  bool try_send(T value) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (!waiting_ || closed_ || value_) return false;
      value_.emplace(std::move(value));
      generation = generation_;
    }
    wake(generation);
    return true;
  }

  void close() {
    std::uint64_t generation = 0;
    bool wasWaiting = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      wasWaiting = waiting_;
      generation = generation_;
    }
    if (wasWaiting) wake(generation);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Waits for one value until `deadline`. Must run on the receiver executor.
  boost::asio::awaitable<Received<T>> receive(Clock::time_point deadline) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return Received<T>{HandoffStatus::Closed};
      ++generation_;
      waiting_ = true;
    }
    timer_.expires_at(deadline);
    for (;;) {
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      std::lock_guard lock(mutex_);
      if (value_) {
        waiting_ = false;
        Received<T> got{HandoffStatus::Value, std::move(*value_)};
        value_.reset();
        co_return got;
      }
      if (closed_) {
        waiting_ = false;
        co_return Received<T>{HandoffStatus::Closed};
      }
      if (!ec) {
        waiting_ = false;
        co_return Received<T>{HandoffStatus::Timeout};
      }
      // A stray cancel: the deadline still stands.
    }
  }

 private:
  void wake(std::uint64_t generation) {
    boost::asio::post(timer_.get_executor(), [self = this->shared_from_this(), generation] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->generation_ != generation) return;
      }
      self->timer_.cancel();
    });
  }

  mutable std::mutex mutex_;
  boost::asio::steady_timer timer_;
  std::optional<T> value_;
  std::uint64_t generation_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
};

}  // namespace wsgate::platform
