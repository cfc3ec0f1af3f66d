#include "proxy/run.h"

#include "platform/escaped_exception.h"
#include "platform/executor_source.h"
#include "platform/io_context_pool.h"
#include "platform/logger.h"
#include "platform/systemd_notifier.h"
#include "platform/tls/server_context.h"
#include "proxy/cluster/cluster_node.h"
#include "proxy/gateway/gateway.h"
#include "proxy/ops/config_reload.h"
#include "proxy/ops/health.h"
#include "proxy/ops/ops_server.h"
#include "proxy/ops/systemd_reporter.h"
#include "proxy/websocket/endpoints.h"
#include "redis/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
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
                                   std::shared_ptr<StopChannel> httpStop, std::shared_ptr<ServiceHealth> health,
                                   std::shared_ptr<SystemdReporter> reporter) {
  WSGATE_LOG(Info, "http server will run at {}", address);
  if (auto error = httpServer->Listen()) {
    health->Failed(Listener::Http, *error);
    WSGATE_LOG(Error, "{}", *error);
  } else {
    health->Serving(Listener::Http);
    reporter->ListenerAccepting();
    if (auto serveError = co_await httpServer->Serve()) WSGATE_LOG(Error, "{}", *serveError);
    health->Stopped(Listener::Http);
  }
  WSGATE_LOG(Info, "http server stop at {}", address);
  co_await httpStop->async_send(boost::system::error_code{}, asio::use_awaitable);
}

// The operators' listener: nothing waits for it, and a port it cannot bind
// leaves the service running.
asio::awaitable<void> opsListener(std::string address, std::shared_ptr<platform::http::Server> opsServer,
                                  std::shared_ptr<SystemdReporter> reporter) {
  WSGATE_LOG(Info, "metrics server will run at {}", address);
  if (auto error = opsServer->Listen()) {
    WSGATE_LOG(Error, "{}", *error);
  } else {
    reporter->ListenerAccepting();
    if (auto serveError = co_await opsServer->Serve()) WSGATE_LOG(Error, "{}", *serveError);
  }
  WSGATE_LOG(Info, "metrics server stop at {}", address);
}

void shutdownHttp(platform::http::Server& httpServer) {
  if (auto error = httpServer.Shutdown()) WSGATE_LOG(Error, "{}", *error);
}

// `gateway` and `notifier` live in Run, which returns only after this task
// has ended. A SIGTERM with stop_spread_seconds is a restart: the WebSocket
// listener closes first, and the clients are closed over the spread while
// the control port and the cluster link still serve them; then the stop
// goes on as after a SIGINT.
asio::awaitable<void> stopTask(Gateway& gateway, std::shared_ptr<asio::signal_set> stopSignal,
                               std::shared_ptr<redis::Server> server,
                               std::shared_ptr<platform::http::Server> httpServer,
                               std::shared_ptr<platform::http::Server> opsServer,
                               std::shared_ptr<StopChannel> redisStop, ClusterNode* cluster,
                               const platform::SystemdNotifier& notifier) {
  const auto [ignored, signalNumber] = co_await stopSignal->async_wait(asio::as_tuple(asio::use_awaitable));
  // Read at the stop, the setting as it is then.
  const std::chrono::seconds spread(signalNumber == SIGTERM ? gateway.config()->Extra.stopSpreadSeconds() : 0);
  const bool restart = spread > std::chrono::seconds::zero();
  const auto deadline = std::chrono::steady_clock::now() + spread + std::chrono::seconds(kStopSeconds);
  WSGATE_LOG(Info, "catch exit signal");
  notifier.Stopping();
  if (restart) {
    shutdownHttp(*httpServer);
    co_await gateway.registry().RestartAll(spread, deadline);
  }
  gateway.control().Shutdown();
  if (cluster) cluster->Stop();
  co_await server->Stop(kStopSeconds);
  if (!restart) shutdownHttp(*httpServer);
  // After a restart, only a handshake that was under way when the listener closed.
  co_await gateway.registry().GoAwayAll(
      deadline, restart ? Client::StopFrame::ServiceRestart : Client::StopFrame::GoingAway);
  // Last, so that the health check reports the stop while it lasts.
  if (opsServer) opsServer->Shutdown();
  co_await redisStop->async_send(boost::system::error_code{}, asio::use_awaitable);
}

asio::awaitable<void> serveControlPort(std::shared_ptr<redis::Server> server, std::shared_ptr<StopChannel> redisStop,
                                       std::shared_ptr<StopChannel> httpStop, std::shared_ptr<ServiceHealth> health) {
  WSGATE_LOG(Info, "redis protocol server run at {}", server->Address());
  if (redis::Error error = co_await server->Start()) {
    health->Failed(Listener::Control, *error);
    WSGATE_LOG(Error, "{}", *error);
  } else {
    health->Stopped(Listener::Control);
  }
  co_await redisStop->async_receive(asio::use_awaitable);
  co_await httpStop->async_receive(asio::use_awaitable);
}

// The line logged for a signal that must not end the service: a hangup
// (which reloads the configuration) or a user signal (sent by many
// log-rotation scripts, and ignored).
std::string_view keptSignalLine(int signalNumber) {
  switch (signalNumber) {
    case SIGUSR1: return "catch user signal 1, ignored";
    case SIGUSR2: return "catch user signal 2, ignored";
    default: return "catch hangup signal";
  }
}

// Each hangup queues one reload on `reloads`, off the io threads; reloads
// that pile up run one after another, each reading the file as it is then.
// systemd hears of each between RELOADING=1 and READY=1. `notifier` lives in
// Run, after the pool that runs the reloads.
asio::awaitable<void> keepRunningOnSignals(std::shared_ptr<asio::signal_set> signals, asio::thread_pool& reloads,
                                           std::shared_ptr<ConfigReload> reload,
                                           const platform::SystemdNotifier& notifier) {
  for (;;) {
    auto outcome = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(outcome)) co_return;
    const int signalNumber = std::get<1>(outcome);
    WSGATE_LOG(Info, "{}", keptSignalLine(signalNumber));
    if (signalNumber == SIGHUP)
      asio::post(reloads, [reload, &notifier] {
        notifier.Reloading();
        reload->ReloadConfig();
        notifier.Ready();
      });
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
  std::shared_ptr<platform::SharedSnapshot<platform::tls::Context>> tlsContext;
  if (config.Extra.tls()) {
    auto loaded = platform::tls::LoadServerContext(*config.Extra.TlsCertFile, *config.Extra.TlsKeyFile);
    if (!loaded.context) {
      WSGATE_LOG(Error, "{}", loaded.error);
      return 1;
    }
    tlsContext = std::make_shared<platform::SharedSnapshot<platform::tls::Context>>(std::move(loaded.context));
  }
  Gateway gateway(config);
  platform::IoContextPool& pool = processContexts();
  asio::io_context& io = pool.Main();
  const platform::ExecutorSource spreadConnections = [&pool] { return pool.Next(); };
  auto health = std::make_shared<ServiceHealth>();
  const platform::SystemdNotifier notifier;
  const std::size_t listeners = config.Extra.MetricsServer ? 3 : 2;
  auto reporter = std::make_shared<SystemdReporter>(io.get_executor(), notifier, gateway.registry(), listeners);
  const auto controlListening = [health, reporter] {
    health->Serving(Listener::Control);
    reporter->ListenerAccepting();
  };
  auto [server, error] = redis::NewServer(io.get_executor(), config.AdminServerAddress, gateway.control(),
                                          {.connectionExecutors = spreadConnections,
                                           .maxRequestBytes = config.Extra.maxRequestBytes(),
                                           .subscriberQueueBytes = config.Extra.subscriberQueueBytes(),
                                           .password = config.Extra.AdminPassword,
                                           .maxConnections = config.Extra.maxControlConnections(),
                                           .listening = controlListening});
  if (error) {
    WSGATE_LOG(Error, "{}", *error);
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
  auto keptSignals = std::make_shared<asio::signal_set>(io, SIGHUP, SIGUSR1, SIGUSR2);
  auto reload = std::make_shared<ConfigReload>(ReloadTargets{gateway, *server, tlsContext, configFile});
  // Declared after all a reload acts on: its destructor waits for one that runs.
  asio::thread_pool reloads(1);
  asio::co_spawn(io, keepRunningOnSignals(std::move(keptSignals), reloads, reload, notifier),
                 platform::LogIfEscaped{"ignored signals handler"});

  platform::http::ServerSettings httpSettings;
  httpSettings.connectionExecutors = spreadConnections;
  httpSettings.tls = tlsContext;
  auto httpServer = NewWebSocket(io.get_executor(), config.HttpServerAddress, gateway.registry(), httpSettings);
  asio::co_spawn(io, httpListener(config.HttpServerAddress, httpServer, httpStop, health, reporter),
                 platform::LogIfEscaped{"http listener"});
  std::shared_ptr<platform::http::Server> opsServer;
  if (const auto& opsAddress = config.Extra.MetricsServer) {
    platform::http::ServerSettings opsSettings;
    opsSettings.connectionExecutors = spreadConnections;
    opsServer = NewOpsServer(io.get_executor(), *opsAddress, {gateway, health, server}, opsSettings);
    asio::co_spawn(io, opsListener(*opsAddress, opsServer, reporter), platform::LogIfEscaped{"metrics listener"});
  }
  asio::co_spawn(io, stopTask(gateway, stopSignal, server, httpServer, opsServer, redisStop, cluster.get(), notifier),
                 platform::LogIfEscaped{"stop"});
  asio::co_spawn(io, serveControlPort(server, redisStop, httpStop, health),
                 [&pool](std::exception_ptr escaped) {
                   platform::LogEscaped("control port", escaped);
                   pool.Stop();
                 });
  pool.Run();
  WSGATE_LOG(Info, "all server shutdown");
  return 0;
}

}  // namespace wsgate::proxy
