#pragma once
// The gateway's running counters: one record per gateway, counted on the hot
// paths with relaxed atomics (each counter stands alone; no reader needs an
// order between them), and read by INFO and by the metrics listener.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wsgate::proxy {

using Counter = std::atomic<std::uint64_t>;

inline void Count(Counter& counter, std::uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
inline std::uint64_t Read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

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

struct GatewayStats {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now();
  Counter connectionsAccepted{0};         // WebSocket handshakes completed
  Counter connectionsRefusedOrigin{0};    // handshakes refused for their Origin
  Counter connectionsRefusedHandshake{0}; // handshakes that were not valid or did not complete
  Counter messagesReceived{0};  // text messages from WebSocket clients
  Counter bytesReceived{0};     // their payload bytes
  Counter eventsPublished{0};   // client events handed to control subscribers, one per subscriber
  Counter pushes{0};            // messages handed to a WebSocket client's outbound queue or socket
  Counter bytesPushed{0};       // their payload bytes
  Counter pushesFailed{0};      // pushes refused: a closed client or a full queue
  Counter slowClientCloses{0};  // clients closed because their outbound queue passed its bound
  Counter fcgiRequests{0};      // FastCGI exchanges started
  Counter fcgiAnswers{0};       // FastCGI exchanges that brought an answer
  Counter fcgiConnectFailures{0};   // FastCGI exchanges whose connection could not be opened
  Counter fcgiExchangeFailures{0};  // FastCGI exchanges that failed after connecting, or timed out
  LatencyHistogram fcgiLatency;    // from the start of an exchange to its answer or failure
};

}  // namespace wsgate::proxy
