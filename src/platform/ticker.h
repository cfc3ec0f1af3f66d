#pragma once
// A periodic tick on a connection's strand, as a plain completion handler:
// an idle connection keeps no coroutine frame for its keep-alive pings. The
// next tick is the previous one plus the period; ticks missed while the
// strand was busy are not made up.
#include "platform/own_size_allocator.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace wsgate::platform {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(boost::asio::any_io_executor strand, Clock::duration period) : timer_(std::move(strand)), period_(period) {}

  // Calls `onTick` on the strand every period until Stop; `onTick` may touch
  // only what `owner` keeps alive, and no tick comes once `owner` is gone.
  // Both travel with the pending wait, not in the ticker.
  template <class OnTick>
  void Start(std::weak_ptr<void> owner, OnTick onTick) {
    next_ = Clock::now() + period_;
    arm(std::move(owner), std::move(onTick));
  }

  // On the strand.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  template <class OnTick>
  void arm(std::weak_ptr<void> owner, OnTick onTick) {
    timer_.expires_at(next_);
    timer_.async_wait(WithOwnSizeAllocation(
        [this, weak = std::move(owner), onTick = std::move(onTick)](boost::system::error_code ec) mutable {
          auto owner = weak.lock();
          if (ec || !owner || stopped_) return;
          const auto now = Clock::now();
          while (next_ <= now) next_ += period_;
          onTick();
          if (!stopped_) arm(std::move(weak), std::move(onTick));
        }));
  }

  boost::asio::steady_timer timer_;
  const Clock::duration period_;
  Clock::time_point next_{};
  bool stopped_ = false;
};

}  // namespace wsgate::platform
