#include "redis/command_table.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/utf8.h"
#include "redis/error_replies.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace wsgate::redis {

namespace {

const platform::Bytes& emptyArgument() {
  static const platform::Bytes empty = platform::MakeBytes({});
  return empty;
}

void logCommand(const Request& request) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{} \"{}\"", request.Host, platform::LogText(request.Name));
  for (std::size_t i = 0; i < request.Args.size(); ++i) {
    if (IsSecretArgument(request, i)) {
      line.append(std::string_view(" \"***\""));
    } else {
      fmt::format_to(std::back_inserter(line), " \"{}\"", platform::LogText(*request.Args[i]));
    }
  }
  WSGATE_LOG("{}", std::string_view(line.data(), line.size()));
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

boost::asio::awaitable<Outcome> runCommand(const Command& command, Request& request, Client& client) {
  if (request.Args.size() > command.maxArgs) co_return sharedReply(ErrWrongArgsNumber);
  while (request.Args.size() < command.arity) request.Args.push_back(emptyArgument());
  Call call = command.handler(request.Args, client);
  if (const ErrorReply* const* refused = std::get_if<const ErrorReply*>(&call)) {
    WSGATE_LOG("error at checker and response {}", (*refused)->Error());
    co_return sharedReply(**refused);
  }
  logCommand(request);
  boost::asio::awaitable<Outcome> run = std::get<boost::asio::awaitable<Outcome>>(std::move(call));
  co_return co_await std::move(run);
}

}  // namespace wsgate::redis
