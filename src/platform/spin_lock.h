#pragma once
// A lock for sections of a few dozen instructions that many threads enter at
// high rates: waiters spin briefly, then yield, and never sleep in the kernel,
// so neither side pays a system call. Satisfies Lockable.
#include <atomic>
#include <thread>

namespace wsgate::platform {

class SpinLock {
 public:
  void lock() {
    for (;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        // Past a short spin the holder was likely preempted: let it run.
        if (spins >= kSpinsBeforeYield) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
        else __builtin_ia32_pause();
#endif
      }
    }
  }
  bool try_lock() { return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 100;
  std::atomic<bool> locked_{false};
};

}  // namespace wsgate::platform
