#pragma once
// A periodic tick on a connection's strand, as a plain completion handler:
// an idle connection keeps no coroutine frame for its keep-alive pings. The
// next tick is the previous one plus the period; ticks missed while the
// strand was busy are not made up.
#include "platform/own_size_allocator.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace wsgate::platform {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(boost::asio::any_io_executor strand, Clock::duration period) : timer_(std::move(strand)), period_(period) {}

  // Calls `onTick` on the strand every period until Stop; `onTick` may touch
  // only what `owner` keeps alive, and no tick comes once `owner` is gone.
  void Start(std::weak_ptr<void> owner, std::function<void()> onTick) {
    owner_ = std::move(owner);
    onTick_ = std::move(onTick);
    next_ = Clock::now() + period_;
    arm();
  }

  // On the strand.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void arm() {
    timer_.expires_at(next_);
    timer_.async_wait(WithOwnSizeAllocation([this, weak = owner_](boost::system::error_code ec) {
      auto owner = weak.lock();
      if (ec || !owner || stopped_) return;
      const auto now = Clock::now();
      while (next_ <= now) next_ += period_;
      onTick_();
      if (!stopped_) arm();
    }));
  }

  boost::asio::steady_timer timer_;
  const Clock::duration period_;
  Clock::time_point next_{};
  std::weak_ptr<void> owner_;
  std::function<void()> onTick_;
  bool stopped_ = false;
};

}  // namespace wsgate::platform
