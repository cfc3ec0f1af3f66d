#pragma once
// A running count, added to on the hot paths with relaxed atomics: each
// counter stands alone and no reader needs an order between them. Safe from
// any thread.
#include <atomic>
#include <cstdint>

namespace wsgate::proxy {

using Counter = std::atomic<std::uint64_t>;

inline void Count(Counter& counter, std::uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
inline std::uint64_t Read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace wsgate::proxy
