#pragma once
// A fixed set of counters that many threads add to at once: each thread adds
// to a shard of its own (threads share one only past kShards), on cache lines
// of its own, so the adds do not make the cores pass one line between them.
// A read sums the shards. Add and Read are safe from any thread; a read
// during adds sees each add or not.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wsgate::platform {

class ShardedCounters {
 public:
  explicit ShardedCounters(std::size_t counters)
      : linesPerShard_((counters + kPerLine - 1) / kPerLine), lines_(kShards * linesPerShard_) {}

  void Add(std::size_t counter) {
    Line& line = lines_[shardOfThisThread() * linesPerShard_ + counter / kPerLine];
    line.counts[counter % kPerLine].fetch_add(1, std::memory_order_relaxed);
  }

  std::uint64_t Read(std::size_t counter) const {
    std::uint64_t sum = 0;
    for (std::size_t shard = 0; shard < kShards; ++shard) {
      sum += lines_[shard * linesPerShard_ + counter / kPerLine].counts[counter % kPerLine].load(
          std::memory_order_relaxed);
    }
    return sum;
  }

 private:
  // Enough for one shard per io thread on the machines this runs on.
  static constexpr std::size_t kShards = 32;
  // A cache line's worth of counters.
  static constexpr std::size_t kPerLine = 8;

  struct alignas(kPerLine * sizeof(std::uint64_t)) Line {
    std::atomic<std::uint64_t> counts[kPerLine] = {};
  };

  static std::size_t shardOfThisThread() {
    static std::atomic<std::size_t> nextShard{0};
    thread_local const std::size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
  }

  const std::size_t linesPerShard_;
  std::vector<Line> lines_;
};

}  // namespace wsgate::platform
