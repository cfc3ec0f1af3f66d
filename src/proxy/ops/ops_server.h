#pragma once
// The operators' listener, apart from the public HTTP port: "/healthz"
// answers whether both listeners serve, "/metrics" the Prometheus metrics.
#include "platform/http/server.h"
#include "proxy/gateway/gateway.h"
#include "proxy/ops/health.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace wsgate::redis {
class Server;
}

namespace wsgate::proxy {

struct OpsSources {
  Gateway& gateway;  // outlives the server
  std::shared_ptr<const ServiceHealth> health;
  std::weak_ptr<const redis::Server> controlServer;
};

// The server with both routes, not yet listening; every other path is 404.
std::shared_ptr<platform::http::Server> NewOpsServer(boost::asio::any_io_executor executor, std::string address,
                                                     OpsSources sources,
                                                     platform::http::ServerSettings settings = {});

}  // namespace wsgate::proxy
