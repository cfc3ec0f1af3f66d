#include "proxy/figures/latency_histogram.h"

#include <gtest/gtest.h>

#include <chrono>

namespace wsgate::proxy {
namespace {

using namespace std::chrono_literals;

struct BucketCase {
  std::chrono::steady_clock::duration elapsed;
  std::size_t bucket;  // index into kBounds; kBounds.size() for above every bound
};

TEST(LatencyHistogram, EachDurationLandsInTheFirstBucketItDoesNotExceed) {
  constexpr std::size_t kAbove = LatencyHistogram::kBounds.size();
  const BucketCase cases[] = {
      {0s, 0}, {1ms, 0}, {1001us, 1}, {2500us, 1}, {7ms, 3}, {1s, 9}, {29s, 11}, {30s, 11}, {31s, kAbove}, {1h, kAbove},
  };
  for (const BucketCase& c : cases) {
    LatencyHistogram histogram;
    histogram.Observe(c.elapsed);
    const auto buckets = histogram.Buckets();
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      EXPECT_EQ(buckets[i], i == c.bucket ? 1u : 0u) << std::chrono::nanoseconds(c.elapsed).count() << "ns, bucket " << i;
    }
  }
}

TEST(LatencyHistogram, SumIsInSeconds) {
  LatencyHistogram histogram;
  histogram.Observe(250ms);
  histogram.Observe(1500ms);
  EXPECT_DOUBLE_EQ(histogram.SumSeconds(), 1.75);
}

}  // namespace
}  // namespace wsgate::proxy
