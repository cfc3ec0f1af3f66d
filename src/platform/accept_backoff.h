#pragma once
// The pause before retrying a failed accept. A failure such as running out
// of descriptors repeats at once while the listener stays readable, so an
// immediate retry spins; the pause starts short, doubles up to a bound and
// is short again once an accept succeeds.
#include <algorithm>
#include <chrono>

namespace wsgate::platform {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{5};
  static constexpr std::chrono::milliseconds kMaxPause{1000};

  // After a failed accept: the pause before the next one.
  std::chrono::milliseconds Failed() {
    failing_ = true;
    const std::chrono::milliseconds pause = next_;
    next_ = std::min(next_ * 2, kMaxPause);
    return pause;
  }
  // After an accept that succeeded.
  void Succeeded() {
    failing_ = false;
    next_ = kFirstPause;
  }
  // Whether the last accept failed: a failure now goes on the same episode.
  bool Failing() const { return failing_; }

 private:
  std::chrono::milliseconds next_ = kFirstPause;
  bool failing_ = false;
};

}  // namespace wsgate::platform
