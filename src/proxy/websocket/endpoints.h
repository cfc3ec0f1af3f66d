#pragma once
// The HTTP side of the gateway: "/proxy" admits WebSocket clients, every other
// path answers the version.
#include "platform/http/server.h"
#include "proxy/client/registry.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace wsgate::proxy {

// 200 "version: " and the version, text/plain; charset=utf-8, whatever the request.
boost::asio::awaitable<void> defaultHttpHandle(platform::http::Exchange& exchange);

// Admits WebSocket clients into `registry` and serves each until it ends.
platform::http::Handler MakeProxyHandler(RequestClients& registry);

// The HTTP server with both routes, not yet listening. Run it with
// Listen() and Serve(), and end it with Shutdown().
std::shared_ptr<platform::http::Server> NewWebSocket(boost::asio::any_io_executor executor, std::string address,
                                                     RequestClients& registry,
                                                     platform::http::ServerSettings settings = {});

}  // namespace wsgate::proxy
