#include "redis/dispatcher.h"

#include "platform/log_text.h"
#include "redis/command_log.h"
#include "redis/cross_protocol.h"
#include "redis/error_replies.h"
#include "redis/server_commands.h"

#include <fmt/format.h>

#include <iterator>
#include <map>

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

std::unordered_map<std::string_view, std::size_t> rowsByName(const CommandTable& table) {
  std::unordered_map<std::string_view, std::size_t> rows;
  // The first row of a name serves it, as a search from the front finds it.
  for (std::size_t row = 0; row < table.size(); ++row) rows.emplace(table[row].name, row);
  return rows;
}

}  // namespace

Dispatcher::Dispatcher(CommandTable handlerRows, const std::optional<std::string>& password)
    : gate_(password),
      table_(joined(serverCommands(gate_), std::move(handlerRows))),
      rows_(rowsByName(table_)),
      otherRow_(rowOf(kOtherCommand)),
      commandCounts_(table_.size() + 1) {}

std::uint64_t Dispatcher::CommandsProcessed() const {
  std::uint64_t processed = 0;
  for (std::size_t row = 0; row <= table_.size(); ++row) processed += commandCounts_.Read(row);
  return processed;
}

std::vector<std::pair<std::string, std::uint64_t>> Dispatcher::CommandCounts() const {
  // One entry per name, in the order of the names; a name listed twice sums its rows.
  std::map<std::string_view, std::uint64_t> byName;
  for (std::size_t row = 0; row <= table_.size(); ++row) {
    const std::string_view name = row < table_.size() ? std::string_view(table_[row].name) : kOtherCommand;
    byName[name] += commandCounts_.Read(row);
  }
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  counts.reserve(byName.size());
  for (const auto& [name, count] : byName) counts.emplace_back(std::string(name), count);
  return counts;
}

boost::asio::awaitable<Outcome> Dispatcher::Dispatch(Request& request, Client& client) const {
  if (LooksLikeHttp(request)) {
    logCrossProtocolAttack(request);
    co_return endWithoutReply();
  }
  const std::size_t index = rowOf(request.Name);
  count(index);
  const Command* row = index < table_.size() ? &table_[index] : nullptr;
  const CommandFlags flags = row ? row->flags : kNoFlags;
  logRequest(request, flags);
  if (std::optional<Outcome> refused = admit(flags, request, client)) co_return std::move(*refused);
  if (row == nullptr) co_return sharedReply(ErrMethodNotSupported);
  co_return co_await runCommand(*row, request, client);
}

std::size_t Dispatcher::rowOf(std::string_view name) const {
  const auto found = rows_.find(name);
  return found == rows_.end() ? table_.size() : found->second;
}

void Dispatcher::count(std::size_t row) const {
  commandCounts_.Add(row < table_.size() ? row : otherRow_);
}

std::optional<Outcome> Dispatcher::admit(CommandFlags flags, Request& request, Client& client) const {
  if (std::optional<Outcome> gated = gate_.Admit(flags, request, client)) return gated;
  if (client.Subscribed.Active() && !(flags & kAllowedWhileSubscribed)) return refusedWhileSubscribed(request.Name);
  return std::nullopt;
}

}  // namespace wsgate::redis
