// A control server with a small test handler, for the end-to-end tests of
// the control-server library. Usage: redis_test_server ADDRESS [STOP_SECONDS]
// The first SIGTERM or SIGINT stops the server with the given limit (10 s);
// connections that outlive it are still served until a second signal.
#include "platform/logger.h"
#include "proxy/config/settings.h"
#include "redis/channel_writer.h"
#include "redis/command_table.h"
#include "redis/handler.h"
#include "redis/protocol_commands.h"
#include "redis/seq_map.h"
#include "redis/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace redis = wsgate::redis;
using wsgate::platform::Bytes;

namespace {

// Commands that cover each argument conversion and reply kind.
class TestHandler : public redis::RedisHandler {
 public:
  redis::CommandTable Commands() {
    using redis::Arguments;
    using redis::Call;
    using redis::Client;
    return {
        {"add", 2, 2, [](const Arguments& args, Client&) -> Call {
           redis::Got<std::int64_t> a = redis::integerArgument(args[0]);
           if (a.error) return a.error;
           redis::Got<std::int64_t> b = redis::integerArgument(args[1]);
           if (b.error) return b.error;
           return Add(a.value, b.value);
         }},
        {"echo", 1, 1, [](const Arguments& args, Client&) -> Call { return Echo(args[0]); }},
        {"fail", 1, 1, [](const Arguments& args, Client&) -> Call { return Fail(*args[0]); }},
        {"hash", 1, redis::kNoArgLimit, [](const Arguments& args, Client&) -> Call {
           redis::Got<redis::ByteMap> pairs = redis::mapFrom(args, 0);
           if (pairs.error) return pairs.error;
           return Hash(std::move(pairs.value));
         }},
        redis::helloCommand("0.0.0-test"),
        {"join", 2, redis::kNoArgLimit,
         [](const Arguments& args, Client&) -> Call { return Join(redis::textsFrom(args, 0)); }},
        {"mixed", 0, 0, [](const Arguments&, Client&) -> Call { return Mixed(); }},
        {"ok", 0, 0, [](const Arguments&, Client&) -> Call { return Ok(); }},
        {"ordered", 0, 0, [](const Arguments&, Client&) -> Call { return Ordered(); }},
        {"publish", 2, 2,
         [this](const Arguments& args, Client&) -> Call { return Publish(*args[0], args[1]); }},
        {"sleep", 1, 1, [](const Arguments& args, Client&) -> Call {
           redis::Got<std::int64_t> millis = redis::integerArgument(args[0]);
           if (millis.error) return millis.error;
           return Sleep(millis.value);
         }},
        {"subscribe", 1, redis::kNoArgLimit,
         [this](const Arguments& args, Client& client) -> Call { return Subscribe(client, redis::bytesFrom(args, 0)); },
         redis::kAllowedWhileSubscribed},
    };
  }

 private:
  static asio::awaitable<redis::Outcome> Echo(Bytes value) {
    co_return redis::ownedReply(redis::BulkReply(std::move(value)));
  }
  static asio::awaitable<redis::Outcome> Add(std::int64_t a, std::int64_t b) {
    co_return redis::ownedReply(redis::IntegerReply(a + b));
  }
  static asio::awaitable<redis::Outcome> Join(std::vector<std::string> texts) {
    co_return redis::ownedReply(redis::MultiBulkReply(redis::ValueList(texts.begin(), texts.end())));
  }
  static asio::awaitable<redis::Outcome> Hash(redis::ByteMap pairs) {
    co_return redis::ownedReply(redis::hashValueReply(pairs));
  }
  static asio::awaitable<redis::Outcome> Fail(std::string text) { co_return redis::errorValueReply("failed: " + text); }
  static asio::awaitable<redis::Outcome> Ok() { co_return redis::okReply(); }
  static asio::awaitable<redis::Outcome> Ordered() {
    redis::SeqMap map;
    map.Add("a", std::int64_t{1});
    map.Add("b", std::string("two"));
    map.Add("a", std::int64_t{3});
    co_return redis::ownedReply(redis::SeqMapReply(map));
  }
  // A list whose second element cannot be encoded: the connection ends.
  static asio::awaitable<redis::Outcome> Mixed() {
    co_return redis::ownedReply(
        redis::MultiBulkReply(redis::ValueList{std::string("x"), redis::OtherValue{"double", "1.5"}}));
  }
  // Waits without holding an io thread, as a slow command does.
  static asio::awaitable<redis::Outcome> Sleep(std::int64_t millis) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(millis));
    co_await timer.async_wait(asio::use_awaitable);
    co_return redis::okReply();
  }

  asio::awaitable<redis::Outcome> Subscribe(redis::Client& client, std::vector<Bytes> channels) {
    if (channels.empty()) co_return redis::errorValueReply("error params");
    co_return redis::streamOutcome(SubscribeChannels(client, channels));
  }

  asio::awaitable<redis::Outcome> Publish(std::string channel, Bytes message) {
    co_return redis::ownedReply(redis::IntegerReply(PublishToChannel(channel, message)));
  }
};

// The first signal stops the server; the second ends the program.
asio::awaitable<void> stopOnSignals(asio::io_context& io, std::shared_ptr<redis::Server> server,
                                    std::shared_ptr<asio::signal_set> signals, unsigned stopSeconds) {
  co_await signals->async_wait(asio::use_awaitable);
  redis::Error stopped = co_await server->Stop(stopSeconds);
  WSGATE_LOG(Info, "stop result {}", stopped ? *stopped : std::string("ok"));
  co_await signals->async_wait(asio::use_awaitable);
  io.stop();
}

asio::awaitable<void> serve(asio::io_context& io, std::shared_ptr<redis::Server> server, int& status) {
  WSGATE_LOG(Info, "redis protocol server run at {}", server->Address());
  if (redis::Error failed = co_await server->Start()) {
    WSGATE_LOG(Error, "{}", *failed);
    status = 1;
    io.stop();
    co_return;
  }
  WSGATE_LOG(Info, "accept loop ended");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: redis_test_server ADDRESS [STOP_SECONDS]\n";
    return 2;
  }
  std::string address = argv[1];
  unsigned stopSeconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 10;

  TestHandler handler;
  asio::io_context io;
  // The service's own bounds, as the control port has them without settings.
  const wsgate::proxy::Settings defaults;
  redis::ServerSettings settings{};
  settings.maxRequestBytes = defaults.maxRequestBytes();
  settings.subscriberQueueBytes = defaults.subscriberQueueBytes();
  std::pair<std::shared_ptr<redis::Server>, redis::Error> made =
      redis::NewServer(io.get_executor(), address, handler, std::move(settings));
  if (made.second) {
    WSGATE_LOG(Error, "{}", *made.second);
    return 1;
  }
  int status = 0;
  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
  asio::co_spawn(io, stopOnSignals(io, made.first, signals, stopSeconds), asio::detached);
  asio::co_spawn(io, serve(io, made.first, status), asio::detached);

  std::vector<std::thread> threads;
  unsigned count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& thread : threads) thread.join();
  return status;
}
