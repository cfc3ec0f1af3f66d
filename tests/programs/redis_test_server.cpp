// A control server with a small test handler, for the end-to-end tests of
// the control-server library. Usage: redis_test_server ADDRESS [STOP_SECONDS]
// The first SIGTERM or SIGINT stops the server with the given limit (10 s);
// connections that outlive it are still served until a second signal.
#include "platform/logger.h"
#include "redis/channel_writer.h"
#include "redis/command_table.h"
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

// Commands that cover each parameter and result kind the table supports.
class TestHandler : public redis::RedisHandler {
 public:
  static auto Operations() {
    return std::tuple{redis::Op{"Echo", &TestHandler::Echo},       redis::Op{"Add", &TestHandler::Add},
                      redis::Op{"Join", &TestHandler::Join},       redis::Op{"Hash", &TestHandler::Hash},
                      redis::Op{"Fail", &TestHandler::Fail},       redis::Op{"Ok", &TestHandler::Ok},
                      redis::Op{"Ordered", &TestHandler::Ordered}, redis::Op{"Mixed", &TestHandler::Mixed},
                      redis::Op{"Float", &TestHandler::Float},     redis::Op{"Sleep", &TestHandler::Sleep},
                      redis::Op{"Subscribe", &TestHandler::Subscribe},
                      redis::Op{"Publish", &TestHandler::Publish}};
  }

  std::pair<Bytes, redis::Error> Echo(Bytes value) { return {std::move(value), {}}; }
  std::pair<std::int64_t, redis::Error> Add(std::int64_t a, std::int64_t b) { return {a + b, {}}; }
  std::pair<std::vector<std::string>, redis::Error> Join(std::string first, std::vector<std::string> rest) {
    rest.insert(rest.begin(), std::move(first));
    return {std::move(rest), {}};
  }
  std::pair<redis::ByteMap, redis::Error> Hash(redis::ByteMap pairs) { return {std::move(pairs), {}}; }
  redis::Error Fail(std::string text) { return "failed: " + text; }
  redis::Error Ok() { return {}; }
  std::pair<redis::SeqMap, redis::Error> Ordered() {
    redis::SeqMap map;
    map.Add("a", std::int64_t{1});
    map.Add("b", std::string("two"));
    map.Add("a", std::int64_t{3});
    return {std::move(map), {}};
  }
  // A list whose second element cannot be encoded: the connection ends.
  std::pair<redis::ValueList, redis::Error> Mixed() {
    return {redis::ValueList{std::string("x"), redis::OtherValue{"double", "1.5"}}, {}};
  }
  // A result kind that has no reply.
  std::pair<double, redis::Error> Float() { return {1.5, {}}; }
  // Waits without holding an io thread, as a slow command does.
  asio::awaitable<redis::Error> Sleep(std::int64_t millis) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(millis));
    co_await timer.async_wait(asio::use_awaitable);
    co_return redis::Error{};
  }

  std::pair<std::shared_ptr<redis::MultiChannelWriter>, redis::Error> Subscribe(redis::Client& client,
                                                                               std::vector<Bytes> channels) {
    if (channels.empty()) return {nullptr, std::string("error params")};
    return {SubscribeChannels(client, channels), {}};
  }

  std::pair<std::int64_t, redis::Error> Publish(std::string channel, Bytes message) {
    return {PublishToChannel(channel, message), {}};
  }
};

// The first signal stops the server; the second ends the program.
asio::awaitable<void> stopOnSignals(asio::io_context& io, std::shared_ptr<redis::Server> server,
                                    std::shared_ptr<asio::signal_set> signals, unsigned stopSeconds) {
  co_await signals->async_wait(asio::use_awaitable);
  redis::Error stopped = co_await server->Stop(stopSeconds);
  WSGATE_LOG("stop result {}", stopped ? *stopped : std::string("ok"));
  co_await signals->async_wait(asio::use_awaitable);
  io.stop();
}

asio::awaitable<void> serve(asio::io_context& io, std::shared_ptr<redis::Server> server, int& status) {
  WSGATE_LOG("redis protocol server run at {}", server->Address());
  if (redis::Error failed = co_await server->Start()) {
    WSGATE_LOG("{}", *failed);
    status = 1;
    io.stop();
    co_return;
  }
  WSGATE_LOG("accept loop ended");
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
  handler.Initiation();
  asio::io_context io;
  std::pair<std::shared_ptr<redis::Server>, redis::Error> made = redis::NewServer(io.get_executor(), address, handler);
  if (made.second) {
    WSGATE_LOG("{}", *made.second);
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
