#include "platform/sharded_counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

using wsgate::platform::ShardedCounters;

TEST(ShardedCounters, AddsFromManyThreadsSumToEveryAdd) {
  // More threads than shards, so that some share one, and counters on
  // several cache lines of a shard.
  constexpr std::size_t kCounters = 19;
  constexpr int kThreads = 40;
  constexpr int kAddsPerThread = 5000;
  ShardedCounters counters(kCounters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counters, t] {
      for (int i = 0; i < kAddsPerThread; ++i) counters.Add((t + i) % kCounters);
    });
  }
  // A read while the adds go on sees no count fall.
  std::uint64_t seen = 0;
  for (int read = 0; read < 100; ++read) {
    const std::uint64_t now = counters.Read(0);
    EXPECT_GE(now, seen);
    seen = now;
  }
  for (std::thread& thread : threads) thread.join();
  std::uint64_t total = 0;
  std::vector<std::uint64_t> expected(kCounters, 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kAddsPerThread; ++i) ++expected[(t + i) % kCounters];
  }
  for (std::size_t c = 0; c < kCounters; ++c) {
    EXPECT_EQ(counters.Read(c), expected[c]) << "counter " << c;
    total += counters.Read(c);
  }
  EXPECT_EQ(total, std::uint64_t{kThreads} * kAddsPerThread);
}

TEST(ShardedCounters, StartAtZero) {
  ShardedCounters counters(3);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(counters.Read(c), 0u);
  counters.Add(2);
  EXPECT_EQ(counters.Read(0), 0u);
  EXPECT_EQ(counters.Read(2), 1u);
}
