// The dispatcher on one control connection: the requests of the stream, as
// the parser makes them, dispatched in turn through the server's own rows
// and the gateway's, on a gateway without clients. The first input byte
// chooses whether the port has a password.
// Every reply must encode; before the password nothing but AUTH, HELLO and
// QUIT may run; on a subscribed connection nothing but its rows may; an
// HTTP-looking request ends the connection without a reply; and no other
// request may end it but QUIT and the last wrong password allowed.
#include "fuzz_check.h"
#include "platform/logger.h"
#include "proxy/config/config.h"
#include "proxy/gateway/gateway.h"
#include "redis/buffered_reader.h"
#include "redis/connection.h"
#include "redis/cross_protocol.h"
#include "redis/dispatcher.h"
#include "redis/parse.h"
#include "redis/password_gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace wsgate;
using fuzz::Require;

// The password of a port that has one: short, so that inputs find it.
constexpr std::string_view kPassword = "pw";
constexpr std::string_view kNoAuth = "-NOAUTH ";
constexpr std::string_view kRefusedWhileSubscribed = "-ERR Can't execute '";

bool subscriberRow(std::string_view name) {
  return name == "subscribe" || name == "unsubscribe" || name == "ping" || name == "quit";
}

bool beforeAuthRow(std::string_view name) { return name == "auth" || name == "hello" || name == "quit"; }

void serve(std::string_view stream, bool password) {
  static proxy::Gateway gateway{proxy::ProxyConfig{}};
  boost::asio::io_context io;
  const redis::Dispatcher dispatcher(gateway.control().Commands(),
                                     password ? std::optional<std::string>(kPassword) : std::nullopt);
  Require(!dispatcher.Check(), "the rows cannot serve together");
  auto conn = redis::Connection::Make(redis::Connection::Socket(io), proxy::Settings{}.subscriberQueueBytes());
  redis::Client client{conn, 0, std::chrono::system_clock::now(), "127.0.0.1:1"};
  redis::BufferedReader reader;
  redis::RequestParser parser(redis::BufferedReader::kSize);
  redis::Request request;
  for (;;) {
    std::string error;
    const redis::ParseStatus status = parser.Parse(reader, request, error);
    if (status == redis::ParseStatus::Failed) break;
    if (status == redis::ParseStatus::NeedMore) {
      const std::span<char> space = reader.Space();
      if (stream.empty() || space.empty()) break;
      const std::size_t n = std::min(space.size(), stream.size());
      std::memcpy(space.data(), stream.data(), n);
      reader.Commit(n);
      stream.remove_prefix(n);
      continue;
    }
    const bool authenticated = !password || client.Authenticated;
    const bool subscribed = client.Subscribed.Active();
    const std::string name = request.Name;
    const bool http = redis::LooksLikeHttp(request);
    redis::Outcome outcome;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      outcome = co_await dispatcher.Dispatch(request, client);
    }, boost::asio::detached);
    io.restart();
    io.run();
    request.Args.clear();
    if (http) {
      Require(outcome.reply == nullptr && outcome.endsConnection, "an HTTP-looking request was answered");
      break;
    }
    Require(outcome.reply != nullptr, "no reply");
    std::string bytes;
    redis::StringSink sink(bytes, client.Proto);
    Require(!outcome.reply->WriteTo(sink).error, "the reply cannot be encoded");
    Require(!bytes.empty(), "an empty reply");
    if (!authenticated && !beforeAuthRow(name)) {
      Require(bytes.starts_with(kNoAuth), "a command ran before the password");
    }
    if (authenticated && subscribed && !subscriberRow(name)) {
      Require(bytes.starts_with(kRefusedWhileSubscribed), "a command ran on a subscribed connection");
    }
    Require(!outcome.endsConnection || name == "quit" || client.FailedAuths >= redis::kMaxFailedAuths,
            "a command other than QUIT, or the last wrong password, ends the connection");
    // The writers of a SUBSCRIBE are not started: their pings would keep
    // the io_context running.
    if (outcome.endsConnection) break;
  }
  client.Subscribed.End({});
  client.Subscribed.LeaveTable(gateway.control().Channels());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::Logger().set_level(spdlog::level::off);  // two lines per command otherwise
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  serve(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), (data[0] & 1) != 0);
  return 0;
}
