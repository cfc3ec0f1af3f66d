#pragma once
// A token bucket: `rate` tokens a second fill it up to `burst`, and each
// event takes one. An event that finds a token passes at once; one that
// finds none is over the limit. Nothing ever waits. Used by one owner at a
// time (a client's strand); not safe to share between threads.
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace wsgate::platform {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts full: a client may send its burst as soon as it connects.
  TokenBucket(std::size_t rate, std::size_t burst, Clock::time_point now = Clock::now())
      : rate_(static_cast<double>(rate)), burst_(static_cast<double>(burst)), tokens_(burst_), filled_(now) {}

  // Takes a token at `now`; false when none is left.
  bool Take(Clock::time_point now = Clock::now()) {
    const double elapsed = std::chrono::duration<double>(now - filled_).count();
    if (elapsed > 0) {
      tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
      filled_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point filled_;
};

}  // namespace wsgate::platform
