#pragma once
// The spread of a duration, as the metrics report it. Observe and the
// readers are safe from any thread.
#include "proxy/figures/counter.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wsgate::proxy {

// Durations sorted into fixed buckets: one relaxed increment per bucket hit
// and one for the sum, so observing costs what counting does.
class LatencyHistogram {
 public:
  // Upper bounds in seconds, from a fast local application to the longest
  // FastCGI time limit worth telling apart.
  static constexpr std::array<double, 12> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1,   0.25,   0.5,   1,    5,     30};

  void Observe(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::size_t bucket = 0;
    while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
    Count(buckets_[bucket]);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    Count(sumMicros_, static_cast<std::uint64_t>(micros));
  }
  // Observations per bucket, not cumulative; the last is above every bound.
  std::array<std::uint64_t, kBounds.size() + 1> Buckets() const {
    std::array<std::uint64_t, kBounds.size() + 1> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = Read(buckets_[i]);
    return counts;
  }
  double SumSeconds() const { return static_cast<double>(Read(sumMicros_)) / 1e6; }

 private:
  std::array<Counter, kBounds.size() + 1> buckets_{};
  Counter sumMicros_{0};
};

}  // namespace wsgate::proxy
