#pragma once
// Lets one line through per period: a flood of refusals must not flood the
// log too. Safe from any thread; of several callers at the same moment, one
// wins the period.
#include <atomic>
#include <chrono>

namespace wsgate::platform {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

  // Whether a line may go out at `now`; each true starts a new period.
  bool Allow(Clock::time_point now = Clock::now()) {
    const Clock::rep ticks = now.time_since_epoch().count();
    Clock::rep next = next_.load(std::memory_order_relaxed);
    if (ticks < next) return false;
    return next_.compare_exchange_strong(next, ticks + period_.count(), std::memory_order_relaxed);
  }

 private:
  const Clock::duration period_;
  std::atomic<Clock::rep> next_{0};
};

}  // namespace wsgate::platform
