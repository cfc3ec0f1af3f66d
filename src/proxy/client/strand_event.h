#pragma once
// A one-shot event for coroutines of one strand: Wait() returns once Set()
// has been called, at once if it already was. The timer is made only when
// somebody has to wait, and the strand is given then: an event nobody waits
// for costs a pointer and a flag. Not thread-safe: use on the owning strand only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace wsgate::proxy {

class StrandEvent {
 public:
  void Set() {
    set_ = true;
    if (timer_) timer_->cancel();
  }

  bool IsSet() const { return set_; }

  boost::asio::awaitable<void> Wait(const boost::asio::any_io_executor& strand) {
    co_await WaitUntil(strand, boost::asio::steady_timer::time_point::max());
  }

  // As Wait, but gives up at `deadline`; returns whether the event was set.
  // Waiters with different deadlines must not wait at the same time: moving
  // the timer's expiry wakes the others.
  boost::asio::awaitable<bool> WaitUntil(const boost::asio::any_io_executor& strand,
                                         boost::asio::steady_timer::time_point deadline) {
    while (!set_ && boost::asio::steady_timer::clock_type::now() < deadline) {
      if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(strand, deadline);
      if (timer_->expiry() != deadline) timer_->expires_at(deadline);
      co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return set_;
  }

 private:
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool set_ = false;
};

}  // namespace wsgate::proxy
