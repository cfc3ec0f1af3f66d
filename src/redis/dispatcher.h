#pragma once
// The one place that decides whether and how a control command runs: it
// ends a connection that speaks HTTP, counts the request, logs it, lets the
// password gate and the subscribed connection's rule check the row's flags,
// and runs the row. Built once per server; Dispatch may run on many
// connection strands at once (the counts are sharded atomics, everything
// else is read-only).
#include "platform/sharded_counters.h"
#include "redis/command_table.h"
#include "redis/error.h"
#include "redis/password_gate.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wsgate::redis {

class Dispatcher {
 public:
  // The server's own rows, then `handlerRows`; `password` is the control
  // port's, if one is set.
  Dispatcher(CommandTable handlerRows, const std::optional<std::string>& password);
  // The rows capture the gate by reference.
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Why the rows cannot serve together (checkTable).
  Error Check() const { return checkTable(table_); }
  // Answers one request of the connection `client`, on its strand.
  boost::asio::awaitable<Outcome> Dispatch(Request& request, Client& client) const;

  // Requests dispatched since the start.
  std::uint64_t CommandsProcessed() const;
  // The same per command of the table; every other name counts under
  // kOtherCommand, so untrusted names add no row.
  std::vector<std::pair<std::string, std::uint64_t>> CommandCounts() const;
  // Wrong passwords given since the start.
  std::uint64_t FailedAuths() const { return gate_.FailedAuths(); }
  static constexpr std::string_view kOtherCommand = "other";

 private:
  // The row of `name` in table_, or table_.size() when there is none.
  std::size_t rowOf(std::string_view name) const;
  // Counts a request for the row `row` (table_.size(): any other name).
  void count(std::size_t row) const;
  // The refusal of a row with `flags` on this connection now, or nothing.
  std::optional<Outcome> admit(CommandFlags flags, Request& request, Client& client) const;

  const PasswordGate gate_;
  const CommandTable table_;
  // Each row's index in table_ by its name (views of table_'s names), built
  // once at construction: one hash lookup per request finds row and count.
  const std::unordered_map<std::string_view, std::size_t> rows_;
  // Where the requests of every name outside the table count.
  const std::size_t otherRow_;
  // One count per row of table_, then the other names' at table_.size():
  // every request counts once, so their sum is the requests dispatched.
  // Only the counts change.
  mutable platform::ShardedCounters commandCounts_;
};

}  // namespace wsgate::redis
