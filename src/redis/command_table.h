#pragma once
// The command table: one row per control command, written out by each
// handler type, with how many arguments the command reads and allows and
// the function that runs it. Handlers convert their arguments with the
// helpers of request.h.
#include "redis/client.h"
#include "redis/error.h"
#include "redis/outcome.h"
#include "redis/request.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wsgate::redis {

// What a handler makes of its arguments: the error reply that refuses one
// which does not convert, or the command, not yet started. The command
// starts only after the dispatcher has logged it.
using Call = std::variant<const ErrorReply*, boost::asio::awaitable<Outcome>>;
using CommandHandler = std::function<Call(const Arguments& args, Client& client)>;

// The bound of a command whose last parameter takes every remaining argument.
inline constexpr std::size_t kNoArgLimit = std::numeric_limits<std::size_t>::max();

struct Command {
  std::string name;  // lower-case: request names are lower-cased
  // The arguments the handler reads. A request with fewer gets empty ones
  // in their place, as clients have long relied on.
  std::size_t arity = 0;
  // More arguments than this are refused with ErrWrongArgsNumber.
  std::size_t maxArgs = 0;
  CommandHandler handler;
};

using CommandTable = std::vector<Command>;

// Why `table` cannot serve: a name that is not lower-case or is listed
// twice, or a command that reads more arguments than it allows.
Error checkTable(const CommandTable& table);

// The row of the command `name`, or null.
const Command* findCommand(const CommandTable& table, std::string_view name);

// Runs one request on its command: refuses surplus arguments, fills the
// missing ones, lets the handler convert them, logs the command, runs it.
boost::asio::awaitable<Outcome> runCommand(const Command& command, Request& request, Client& client);

}  // namespace wsgate::redis
