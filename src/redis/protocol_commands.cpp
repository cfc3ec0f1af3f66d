#include "redis/protocol_commands.h"

#include "platform/utf8.h"
#include "redis/connection.h"
#include "redis/connection_commands.h"
#include "redis/password_gate.h"
#include "redis/request.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace wsgate::redis {

namespace {

// The words redis-server answers with, which clients compare.
const ErrorReply ErrProtocolNotInteger("ERR", "Protocol version is not an integer or out of range");
const ErrorReply ErrNoProto("NOPROTO", "unsupported protocol version");

struct HelloOptions {
  // Where the word AUTH is, its user name and password after it.
  std::optional<std::size_t> auth;
  // The value of SETNAME: the connection's name from then on.
  std::optional<std::string> name;
  // The option that is neither AUTH with its two values nor SETNAME with its one.
  std::optional<std::string> unknown;
};

// Option names are matched without regard to case, as redis-server does.
std::string optionName(std::string_view arg) { return platform::ToLowerUtf8(arg); }

HelloOptions readOptions(const Arguments& args) {
  HelloOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::size_t more = args.size() - 1 - i;
    if (optionName(*args[i]) == "auth" && more >= 2) {
      options.auth = i;
      i += 2;
    } else if (optionName(*args[i]) == "setname" && more >= 1) {
      options.name = *args[i + 1];
      i += 1;
    } else {
      options.unknown = *args[i];
      return options;
    }
  }
  return options;
}

boost::asio::awaitable<Outcome> hello(Client& client, std::optional<Protocol> protocol,
                                      std::optional<std::string> name, std::string serverVersion) {
  if (protocol) client.Proto = *protocol;
  if (name) client.Name = std::move(*name);
  co_return ownedReply(HelloReply(std::move(serverVersion), client.Proto, client.Conn->Id()));
}

boost::asio::awaitable<Outcome> syntaxError(std::string option) {
  co_return ownedReply(ErrorReply("ERR", fmt::format("Syntax error in HELLO option '{}'", option)));
}

}  // namespace

std::optional<std::size_t> FindHelloAuth(const Arguments& args) { return readOptions(args).auth; }

Command helloCommand(std::string serverVersion) {
  // Before the password, HELLO runs only with its AUTH option (password_gate.h).
  return {"hello", 0, kNoArgLimit, [serverVersion](const Arguments& args, Client& client) -> Call {
            std::optional<Protocol> protocol;
            if (!args.empty()) {
              std::optional<std::int64_t> version = parseInteger(*args[0]);
              if (!version) return &ErrProtocolNotInteger;
              if (*version != 2 && *version != 3) return &ErrNoProto;
              protocol = static_cast<Protocol>(*version);
            }
            HelloOptions options = readOptions(args);
            if (options.unknown) return syntaxError(std::move(*options.unknown));
            // No password is set (the gate takes the option out when one
            // is): refused before the command is logged, so the log never
            // shows the password.
            if (options.auth) return &ErrAuthWithoutPassword;
            if (options.name) {
              if (const ErrorReply* refused = clientNameError(*options.name)) return refused;
            }
            return hello(client, protocol, std::move(options.name), serverVersion);
          },
          kAuthOption};
}

HelloReply::HelloReply(std::string serverVersion, Protocol protocol, ConnectionId id)
    : fields_{std::string("server"), std::string("wsgate"),
              std::string("version"), std::move(serverVersion),
              std::string("proto"), static_cast<std::int64_t>(protocol),
              std::string("id"), static_cast<std::int64_t>(id),
              std::string("mode"), std::string("standalone"),
              std::string("role"), std::string("master"),
              std::string("modules")} {}

WriteResult HelloReply::WriteTo(Sink& w) const {
  // The fields, then the modules list, which is empty: no value of a list
  // can be a list.
  WriteResult total = writeAggregateHeader(Aggregate::Map, fields_.size() + 1, w);
  for (const ReplyValue& value : fields_) {
    if (total.error) return total;
    WriteResult step = writeBytes(value, w);
    total.written += step.written;
    total.error = std::move(step.error);
  }
  if (total.error) return total;
  WriteResult modules = writeAggregateHeader(Aggregate::Array, 0, w);
  total.written += modules.written;
  total.error = std::move(modules.error);
  return total;
}

}  // namespace wsgate::redis
