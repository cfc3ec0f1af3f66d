#pragma once
// The gateway's running counters: one record per gateway, counted on the hot
// paths from any thread (see counter.h), and read by INFO and by the metrics
// listener. A new counter is a member here, a field of INFO's Stats
// (gateway_info.cpp) and a metric family (metrics.cpp).
#include "proxy/figures/counter.h"
#include "proxy/figures/latency_histogram.h"
#include "proxy/figures/reload_record.h"

#include <chrono>

namespace wsgate::proxy {

struct GatewayStats {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now();
  Counter connectionsAccepted{0};         // WebSocket handshakes completed
  Counter connectionsRefusedOrigin{0};    // handshakes refused for their Origin
  Counter connectionsRefusedHandshake{0}; // handshakes that were not valid or did not complete
  Counter connectionsRefusedMaxClients{0};   // handshakes refused: max_clients were connected
  Counter connectionsRefusedMaxPerIp{0};     // handshakes refused: max_clients_per_ip were from the address
  Counter connectionsRefusedAuthorize{0};    // handshakes the application refused, or could not judge
  Counter messagesReceived{0};  // text messages from WebSocket clients
  Counter bytesReceived{0};     // their payload bytes
  Counter eventsPublished{0};   // client events handed to control subscribers, one per subscriber
  Counter pushes{0};            // messages handed to a WebSocket client's outbound queue or socket
  Counter bytesPushed{0};       // their payload bytes
  Counter pushesFailed{0};      // pushes refused: a closed client or a full queue
  Counter pushesWithoutClient{0};  // SETs for a UUID with no client, on a node that runs alone
  Counter slowClientCloses{0};  // clients closed because their outbound queue passed its bound
  Counter rateLimitCloses{0};   // clients closed because they sent past client_message_rate
  Counter fcgiRequests{0};      // FastCGI exchanges started
  Counter fcgiAnswers{0};       // FastCGI exchanges that brought an answer
  Counter fcgiConnectFailures{0};   // FastCGI exchanges whose connection could not be opened
  Counter fcgiExchangeFailures{0};  // FastCGI exchanges that failed after connecting, or timed out
  LatencyHistogram fcgiLatency;    // from the start of an exchange to its answer or failure
  ReloadRecord reloads;            // the configuration read again on SIGHUP
};

}  // namespace wsgate::proxy
