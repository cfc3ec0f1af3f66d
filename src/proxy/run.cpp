#include "proxy/run.h"

#include "platform/escaped_exception.h"
#include "platform/executor_source.h"
#include "platform/io_context_pool.h"
#include "platform/logger.h"
#include "platform/tls/server_context.h"
#include "proxy/cluster/cluster_node.h"
#include "proxy/gateway/gateway.h"
#include "proxy/ops/health.h"
#include "proxy/ops/ops_server.h"
#include "proxy/websocket/endpoints.h"
#include "redis/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

namespace wsgate::proxy {

namespace asio = boost::asio;

namespace {

// How long the stop waits for open control connections, and for the FastCGI
// exchanges in flight, whose answers still reach their clients.
constexpr unsigned kStopSeconds = 10;

// A one-shot hand-over between two tasks, which may run on different threads:
// the second party to arrive goes on.
using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

using Listener = ServiceHealth::Listener;

asio::awaitable<void> httpListener(std::string address, std::shared_ptr<platform::http::Server> httpServer,
                                   std::shared_ptr<StopChannel> httpStop, std::shared_ptr<ServiceHealth> health) {
  WSGATE_LOG("http server will run at {}", address);
  if (auto error = httpServer->Listen()) {
    health->Failed(Listener::Http, *error);
    WSGATE_LOG("{}", *error);
  } else {
    health->Serving(Listener::Http);
    if (auto serveError = co_await httpServer->Serve()) WSGATE_LOG("{}", *serveError);
    health->Stopped(Listener::Http);
  }
  WSGATE_LOG("http server stop at {}", address);
  co_await httpStop->async_send(boost::system::error_code{}, asio::use_awaitable);
}

// The operators' listener: nothing waits for it, and a port it cannot bind
// leaves the service running.
asio::awaitable<void> opsListener(std::string address, std::shared_ptr<platform::http::Server> opsServer) {
  WSGATE_LOG("metrics server will run at {}", address);
  if (auto error = co_await opsServer->ListenAndServe()) WSGATE_LOG("{}", *error);
  WSGATE_LOG("metrics server stop at {}", address);
}

// `gateway` lives in Run, which returns only after this task has ended.
asio::awaitable<void> stopTask(Gateway& gateway, std::shared_ptr<asio::signal_set> stopSignal,
                               std::shared_ptr<redis::Server> server,
                               std::shared_ptr<platform::http::Server> httpServer,
                               std::shared_ptr<platform::http::Server> opsServer,
                               std::shared_ptr<StopChannel> redisStop, ClusterNode* cluster) {
  co_await stopSignal->async_wait(asio::use_awaitable);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopSeconds);
  WSGATE_LOG("catch exit signal");
  gateway.control().Shutdown();
  if (cluster) cluster->Stop();
  co_await server->Stop(kStopSeconds);
  if (auto error = httpServer->Shutdown()) WSGATE_LOG("{}", *error);
  co_await gateway.registry().GoAwayAll(deadline);
  // Last, so that the health check reports the stop while it lasts.
  if (opsServer) opsServer->Shutdown();
  co_await redisStop->async_send(boost::system::error_code{}, asio::use_awaitable);
}

asio::awaitable<void> serveControlPort(std::shared_ptr<redis::Server> server, std::shared_ptr<StopChannel> redisStop,
                                       std::shared_ptr<StopChannel> httpStop, std::shared_ptr<ServiceHealth> health) {
  WSGATE_LOG("redis protocol server run at {}", server->Address());
  if (redis::Error error = co_await server->Start()) {
    health->Failed(Listener::Control, *error);
    WSGATE_LOG("{}", *error);
  } else {
    health->Stopped(Listener::Control);
  }
  co_await redisStop->async_receive(asio::use_awaitable);
  co_await httpStop->async_receive(asio::use_awaitable);
}

// The line logged for a signal that must not end the service: a hangup (a
// closed terminal, a log rotation) or a user signal (sent by many log-rotation
// scripts).
std::string_view ignoredSignalLine(int signalNumber) {
  switch (signalNumber) {
    case SIGUSR1: return "catch user signal 1, ignored";
    case SIGUSR2: return "catch user signal 2, ignored";
    default: return "catch hangup signal, ignored";
  }
}

asio::awaitable<void> ignoreSignals(std::shared_ptr<asio::signal_set> ignoredSignals) {
  for (;;) {
    auto outcome = co_await ignoredSignals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(outcome)) co_return;
    WSGATE_LOG("{}", ignoredSignalLine(std::get<1>(outcome)));
  }
}

// Kept for the life of the process: a connection that the stop did not end
// in time ends with the process, so its socket must never outlive its context.
platform::IoContextPool& processContexts() {
  static auto* pool = new platform::IoContextPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace

int Run(const ProxyConfig& config, const std::string& configFile) {
  std::shared_ptr<platform::tls::Context> tlsContext;
  if (config.Extra.tls()) {
    auto loaded = platform::tls::LoadServerContext(*config.Extra.TlsCertFile, *config.Extra.TlsKeyFile);
    if (!loaded.context) {
      WSGATE_LOG("{}", loaded.error);
      return 1;
    }
    tlsContext = std::move(loaded.context);
  }
  Gateway gateway(config);
  platform::IoContextPool& pool = processContexts();
  asio::io_context& io = pool.Main();
  const platform::ExecutorSource spreadConnections = [&pool] { return pool.Next(); };
  auto health = std::make_shared<ServiceHealth>();
  const auto controlListening = [health] { health->Serving(Listener::Control); };
  auto [server, error] = redis::NewServer(io.get_executor(), config.AdminServerAddress, gateway.control(),
                                          {.connectionExecutors = spreadConnections,
                                           .maxRequestBytes = config.Extra.maxRequestBytes(),
                                           .subscriberQueueBytes = config.Extra.subscriberQueueBytes(),
                                           .password = config.Extra.AdminPassword,
                                           .maxConnections = config.Extra.maxControlConnections(),
                                           .listening = controlListening});
  if (error) {
    WSGATE_LOG("{}", *error);
    return 0;
  }
  // Declared after the gateway: it acts on the gateway's parts until it is destroyed.
  std::unique_ptr<ClusterNode> cluster;
  if (config.Extra.cluster()) {
    cluster = std::make_unique<ClusterNode>(config.Extra, pool.Next(), gateway.registry(), gateway.groups(),
                                            gateway.control(), gateway.stats());
    gateway.JoinCluster(*cluster);
    cluster->Start();
  }
  std::error_code noPath;
  const std::filesystem::path configPath = std::filesystem::absolute(configFile, noPath);
  gateway.control().SetInfoSources({server, noPath ? std::string() : configPath.lexically_normal().string()});
  auto redisStop = std::make_shared<StopChannel>(io);
  auto httpStop = std::make_shared<StopChannel>(io);
  // From now on the two signals wake the stop task instead of ending the
  // process; the stop task waits once, so a second signal is dropped.
  auto stopSignal = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
  auto ignoredSignals = std::make_shared<asio::signal_set>(io, SIGHUP, SIGUSR1, SIGUSR2);
  asio::co_spawn(io, ignoreSignals(std::move(ignoredSignals)), platform::LogIfEscaped{"ignored signals handler"});

  platform::http::ServerSettings httpSettings;
  httpSettings.connectionExecutors = spreadConnections;
  httpSettings.tls = tlsContext;
  auto httpServer = NewWebSocket(io.get_executor(), config.HttpServerAddress, gateway.registry(), httpSettings);
  asio::co_spawn(io, httpListener(config.HttpServerAddress, httpServer, httpStop, health), platform::LogIfEscaped{"http listener"});
  std::shared_ptr<platform::http::Server> opsServer;
  if (const auto& opsAddress = config.Extra.MetricsServer) {
    platform::http::ServerSettings opsSettings;
    opsSettings.connectionExecutors = spreadConnections;
    opsServer = NewOpsServer(io.get_executor(), *opsAddress, {gateway, health, server}, opsSettings);
    asio::co_spawn(io, opsListener(*opsAddress, opsServer), platform::LogIfEscaped{"metrics listener"});
  }
  asio::co_spawn(io, stopTask(gateway, stopSignal, server, httpServer, opsServer, redisStop, cluster.get()), platform::LogIfEscaped{"stop"});
  asio::co_spawn(io, serveControlPort(server, redisStop, httpStop, health),
                 [&pool](std::exception_ptr escaped) {
                   platform::LogEscaped("control port", escaped);
                   pool.Stop();
                 });
  pool.Run();
  WSGATE_LOG("all server shutdown");
  return 0;
}

}  // namespace wsgate::proxy
