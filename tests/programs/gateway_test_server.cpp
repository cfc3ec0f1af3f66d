// Serves the gateway's HTTP side alone, for end-to-end tests of the WebSocket
// endpoint, until SIGTERM or SIGINT.
//
//   gateway_test_server ADDRESS ORIGINS [PING_MS [PONG_MS [FCGI_ADDRESS]]]
//
// ORIGINS is a comma-separated list ("*" admits every origin, an empty text
// none). PING_MS shortens the ping period, PONG_MS the pong deadline;
// FCGI_ADDRESS forwards every message to that FastCGI application. Prints "listening HOST:PORT" once
// it accepts connections. A line "push UUID TEXT" or "broadcast TEXT" on
// standard input pushes TEXT; "close UUID" closes that client.
#include "platform/http/server.h"
#include "platform/address.h"
#include "platform/bytes.h"
#include "proxy/config/config.h"
#include "proxy/gateway/gateway.h"
#include "proxy/websocket/endpoints.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using namespace wsgate;

namespace {

std::vector<std::string> splitOrigins(const std::string& list) {
  std::vector<std::string> origins;
  if (list.empty()) return origins;
  std::size_t start = 0;
  for (;;) {
    auto comma = list.find(',', start);
    origins.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return origins;
}

asio::awaitable<void> commands(asio::posix::stream_descriptor& input, proxy::RequestClients& registry) {
  asio::streambuf buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(input, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string line(static_cast<const char*>(buffer.data().data()), n - 1);
    buffer.consume(n);
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "broadcast") {
      co_await registry.BroadcastMessage(platform::MakeBytes(rest));
    } else if (verb == "push") {
      const auto split = rest.find(' ');
      auto error = registry.PushMessage(rest.substr(0, split), platform::MakeBytes(rest.substr(split + 1)));
      std::printf("push %s\n", error ? error->c_str() : "ok");
      std::fflush(stdout);
    } else if (verb == "close") {
      if (auto client = registry.GetClient(rest)) co_await client->Close();
      std::printf("closed %s\n", rest.c_str());
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDRESS ORIGINS [PING_MS [PONG_MS [FCGI_ADDRESS]]]\n", argv[0]);
    return 2;
  }
  proxy::ProxyConfig config;
  config.HttpServerAddress = argv[1];
  config.Origins = splitOrigins(argv[2]);
  if (argc > 5) {
    config.FcgiServerAddress = argv[5];
    config.ScriptFileName = "/srv/app.php";
  }
  proxy::ClientSettings settings;
  if (argc > 3) settings.pingPeriod = std::chrono::milliseconds(std::stoi(argv[3]));
  if (argc > 4) settings.pongWait = std::chrono::milliseconds(std::stoi(argv[4]));
  proxy::Gateway gateway(config, settings);
  proxy::RequestClients& registry = gateway.registry();

  asio::io_context io;
  auto server = proxy::NewWebSocket(io.get_executor(), config.HttpServerAddress, registry);
  if (auto error = server->Listen()) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  std::printf("listening %s\n", platform::EndpointText(server->LocalEndpoint()).c_str());
  std::fflush(stdout);

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) {
    server->Shutdown();
    io.stop();
  });
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  asio::co_spawn(io, commands(input, registry), asio::detached);
  asio::co_spawn(io, server->Serve(), asio::detached);

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& thread : threads) thread.join();
  return 0;
}
