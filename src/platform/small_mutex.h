#pragma once
// A mutex of four bytes for state that many objects keep and seldom
// contend for (one per connection): std::mutex takes forty. Sections under
// it must be short and never suspend; a waiter sleeps on the futex of the
// word rather than spinning. Lockable, so std::lock_guard and
// std::unique_lock take it.
#include <atomic>
#include <cstdint>

namespace wsgate::platform {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() {
    std::uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Contended: mark it so that the holder's unlock wakes a sleeper.
    if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  bool try_lock() {
    std::uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  // Free; held with no waiter; held and a waiter may sleep.
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kContended = 2;

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace wsgate::platform
