#include "redis/command_table.h"

#include "platform/logger.h"
#include "platform/utf8.h"
#include "redis/command_log.h"
#include "redis/error_replies.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace wsgate::redis {

namespace {

const platform::Bytes& emptyArgument() {
  static const platform::Bytes empty = platform::MakeBytes({});
  return empty;
}

boost::asio::awaitable<Outcome> ready(Outcome outcome) { co_return outcome; }

bool argumentCountFits(const Command& command, std::size_t count) {
  if (count > command.maxArgs) return false;
  return count >= command.arity || !(command.flags & kArgumentsRequired);
}

}  // namespace

Error checkTable(const CommandTable& table) {
  std::unordered_set<std::string_view> names;
  for (const Command& command : table) {
    if (platform::ToLowerUtf8(command.name) != command.name) {
      return fmt::format("command {} is not lower-case", command.name);
    }
    if (!names.insert(command.name).second) return fmt::format("command {} is listed twice", command.name);
    if (command.arity > command.maxArgs) {
      return fmt::format("command {} reads more arguments than it allows", command.name);
    }
  }
  return {};
}

const Command* findCommand(const CommandTable& table, std::string_view name) {
  auto row = std::find_if(table.begin(), table.end(), [&](const Command& command) { return command.name == name; });
  return row == table.end() ? nullptr : &*row;
}

Call readyCall(Outcome outcome) { return ready(std::move(outcome)); }

boost::asio::awaitable<Outcome> runCommand(const Command& command, Request& request, Client& client) {
  if (!argumentCountFits(command, request.Args.size())) co_return sharedReply(ErrWrongArgsNumber);
  while (request.Args.size() < command.arity) request.Args.push_back(emptyArgument());
  Call call = command.handler(request.Args, client);
  if (const ErrorReply* const* refused = std::get_if<const ErrorReply*>(&call)) {
    WSGATE_LOG(Debug, "error at checker and response {}", (*refused)->Error());
    co_return sharedReply(**refused);
  }
  if (Outcome* answered = std::get_if<Outcome>(&call)) co_return std::move(*answered);
  logCommand(request, command.flags);
  boost::asio::awaitable<Outcome> run = std::get<boost::asio::awaitable<Outcome>>(std::move(call));
  co_return co_await std::move(run);
}

}  // namespace wsgate::redis
