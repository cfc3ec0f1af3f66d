#pragma once
// The gateway's HTTP listener (the version page and "/proxy") with a registry
// of its own, on a loopback server in the fuzz process, and the wait for its
// clients to leave.
#include "loopback_server.h"
#include "platform/logger.h"
#include "platform/websocket/upgrade.h"
#include "proxy/config/config.h"
#include "proxy/gateway/gateway.h"
#include "proxy/websocket/endpoints.h"

#include <chrono>
#include <thread>

namespace wsgate::fuzz {

inline constexpr auto kRemovalTimeout = std::chrono::seconds(10);

inline proxy::Gateway* gateway = nullptr;  // lives until exit

inline void StartGateway() {
  platform::Logger().set_level(spdlog::level::off);  // two lines per connection otherwise
  // OpenSSL's first use loads its configuration and keeps state of the thread
  // that did it; on the main thread that state is freed at exit.
  platform::websocket::AcceptKey("");
  proxy::ProxyConfig config;
  config.Origins = {"*"};
  gateway = new proxy::Gateway(std::move(config));
  StartLoopbackServer([](boost::asio::any_io_executor executor) {
    return proxy::NewWebSocket(std::move(executor), "127.0.0.1:0", gateway->registry());
  });
}

inline void WaitForRemoval() {
  const auto deadline = std::chrono::steady_clock::now() + kRemovalTimeout;
  while (gateway->registry().Number() != 0) {
    Require(std::chrono::steady_clock::now() < deadline, "client never left the registry");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace wsgate::fuzz
