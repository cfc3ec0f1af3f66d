#pragma once
// One request of a test through a dispatcher, run to its end on `io`, and
// its reply's bytes. On the test's thread.
#include "redis/dispatcher.h"
#include "redis/reply.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

inline wsgate::redis::Outcome DispatchOnce(boost::asio::io_context& io, const wsgate::redis::Dispatcher& dispatcher,
                                           wsgate::redis::Client& client, const std::string& name,
                                           const std::vector<std::string>& args) {
  wsgate::redis::Request request;
  request.Name = name;
  request.Host = client.Host;
  for (const auto& arg : args) request.Args.push_back(wsgate::platform::MakeBytes(arg));
  wsgate::redis::Outcome outcome;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { outcome = co_await dispatcher.Dispatch(request, client); },
      boost::asio::detached);
  io.restart();
  io.run();
  return outcome;
}

inline std::string ReplyBytes(const wsgate::redis::Outcome& outcome, wsgate::redis::Protocol protocol) {
  std::string bytes;
  wsgate::redis::StringSink sink(bytes, protocol);
  outcome.reply->WriteTo(sink);
  return bytes;
}
