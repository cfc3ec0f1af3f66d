#include "redis/dispatcher.h"

#include "platform/log_text.h"
#include "redis/command_log.h"
#include "redis/cross_protocol.h"
#include "redis/error_replies.h"
#include "redis/server_commands.h"

#include <fmt/format.h>

#include <iterator>

namespace wsgate::redis {

namespace {

CommandTable joined(CommandTable first, CommandTable second) {
  first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
  return first;
}

Outcome refusedWhileSubscribed(const std::string& name) {
  return ownedReply(ErrorReply(
      "ERR", fmt::format("Can't execute '{}': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are "
                         "allowed in this context",
                         platform::LogText(name))));
}

}  // namespace

Dispatcher::Dispatcher(CommandTable handlerRows, const std::optional<std::string>& password)
    : gate_(password), table_(joined(serverCommands(gate_), std::move(handlerRows))) {
  for (const Command& command : table_) commandCounts_[command.name];
  commandCounts_[std::string(kOtherCommand)];
}

std::vector<std::pair<std::string, std::uint64_t>> Dispatcher::CommandCounts() const {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  counts.reserve(commandCounts_.size());
  for (const auto& [name, count] : commandCounts_) counts.emplace_back(name, count.load(std::memory_order_relaxed));
  return counts;
}

boost::asio::awaitable<Outcome> Dispatcher::Dispatch(Request& request, Client& client) const {
  if (LooksLikeHttp(request)) {
    logCrossProtocolAttack(request);
    co_return endWithoutReply();
  }
  count(request);
  const Command* row = findCommand(table_, request.Name);
  const CommandFlags flags = row ? row->flags : kNoFlags;
  logRequest(request, flags);
  if (std::optional<Outcome> refused = admit(flags, request, client)) co_return std::move(*refused);
  if (row == nullptr) co_return sharedReply(ErrMethodNotSupported);
  co_return co_await runCommand(*row, request, client);
}

void Dispatcher::count(const Request& request) const {
  commandsProcessed_.fetch_add(1, std::memory_order_relaxed);
  auto counted = commandCounts_.find(request.Name);
  if (counted == commandCounts_.end()) counted = commandCounts_.find(kOtherCommand);
  counted->second.fetch_add(1, std::memory_order_relaxed);
}

std::optional<Outcome> Dispatcher::admit(CommandFlags flags, Request& request, Client& client) const {
  if (std::optional<Outcome> gated = gate_.Admit(flags, request, client)) return gated;
  if (client.Subscribed.Active() && !(flags & kAllowedWhileSubscribed)) return refusedWhileSubscribed(request.Name);
  return std::nullopt;
}

}  // namespace wsgate::redis
