#pragma once
// The command table: one row per control command, with how many arguments
// the command reads and allows, the flags that say where it may run and how
// it is logged, and the function that runs it. The server's own rows
// (server_commands.h) come first, then those a handler type writes out.
// Handlers convert their arguments with the helpers of request.h. Rows are
// built once and only read after; a handler runs on its connection's strand.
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
// which does not convert; an answer the connection's own rules give at once,
// such as a password check's, which is not logged as a command that ran; or
// the command, not yet started. The command starts only after the
// dispatcher has logged it.
using Call = std::variant<const ErrorReply*, Outcome, boost::asio::awaitable<Outcome>>;
using CommandHandler = std::function<Call(const Arguments& args, Client& client)>;

// The bound of a command whose last parameter takes every remaining argument.
inline constexpr std::size_t kNoArgLimit = std::numeric_limits<std::size_t>::max();

using CommandFlags = unsigned;
inline constexpr CommandFlags kNoFlags = 0;
// Runs on a connection that has not given the control port's password.
inline constexpr CommandFlags kAllowedBeforeAuth = 1u << 0;
// Runs on a connection that subscribes; every other command is refused there.
inline constexpr CommandFlags kAllowedWhileSubscribed = 1u << 1;
// Every argument is a credential: the log shows "***" in its place.
inline constexpr CommandFlags kSecretArguments = 1u << 2;
// Takes HELLO's option AUTH user password, which gives the password: the
// two values after it are credentials, and before the password the row runs
// only with the option.
inline constexpr CommandFlags kAuthOption = 1u << 3;
// Fewer arguments than the handler reads are refused with
// ErrWrongArgsNumber instead of being filled with empty ones.
inline constexpr CommandFlags kArgumentsRequired = 1u << 4;

struct Command {
  std::string name;  // lower-case: request names are lower-cased
  // The arguments the handler reads. A request with fewer gets empty ones
  // in their place, as clients have long relied on.
  std::size_t arity = 0;
  // More arguments than this are refused with ErrWrongArgsNumber.
  std::size_t maxArgs = 0;
  CommandHandler handler;
  CommandFlags flags = kNoFlags;
};

using CommandTable = std::vector<Command>;

// Why `table` cannot serve: a name that is not lower-case or is listed
// twice, or a command that reads more arguments than it allows.
Error checkTable(const CommandTable& table);

// The row of the command `name`, or null.
const Command* findCommand(const CommandTable& table, std::string_view name);

// A handler's answer that is complete once its arguments are converted.
Call readyCall(Outcome outcome);

// Runs one request on its command: refuses surplus (or, where the row says
// so, missing) arguments, fills the missing ones, lets the handler convert
// them, logs the command, runs it.
boost::asio::awaitable<Outcome> runCommand(const Command& command, Request& request, Client& client);

}  // namespace wsgate::redis
