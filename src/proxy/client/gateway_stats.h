#pragma once
// The gateway's running counters: one record per gateway, counted on the hot
// paths with relaxed atomics (each counter stands alone; no reader needs an
// order between them), and read by INFO.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace wsgate::proxy {

using Counter = std::atomic<std::uint64_t>;

inline void Count(Counter& counter, std::uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
inline std::uint64_t Read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

struct GatewayStats {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Counter messagesReceived{0};  // text messages from WebSocket clients
  Counter eventsPublished{0};   // client events handed to control subscribers, one per subscriber
  Counter pushes{0};            // messages handed to a WebSocket client's outbound queue or socket
  Counter pushesFailed{0};      // pushes refused: a closed client or a full queue
  Counter slowClientCloses{0};  // clients closed for letting their queue pass its bound
  Counter fcgiRequests{0};      // FastCGI exchanges started
  Counter fcgiFailures{0};      // FastCGI exchanges that brought no answer
};

}  // namespace wsgate::proxy
