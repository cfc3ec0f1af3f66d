#pragma once
// The one place that decides whether and how a control command runs: it
// ends a connection that speaks HTTP, counts the request, logs it, lets the
// password gate and the subscribed connection's rule check the row's flags,
// and runs the row. Built once per server; Dispatch may run on many
// connection strands at once (the counts are atomic, everything else is
// read-only).
#include "redis/command_table.h"
#include "redis/error.h"
#include "redis/password_gate.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  std::uint64_t CommandsProcessed() const { return commandsProcessed_.load(std::memory_order_relaxed); }
  // The same per command of the table; every other name counts under
  // kOtherCommand, so untrusted names add no row.
  std::vector<std::pair<std::string, std::uint64_t>> CommandCounts() const;
  // Wrong passwords given since the start.
  std::uint64_t FailedAuths() const { return gate_.FailedAuths(); }
  static constexpr std::string_view kOtherCommand = "other";

 private:
  void count(const Request& request) const;
  // The refusal of a row with `flags` on this connection now, or nothing.
  std::optional<Outcome> admit(CommandFlags flags, Request& request, Client& client) const;

  const PasswordGate gate_;
  const CommandTable table_;
  mutable std::atomic<std::uint64_t> commandsProcessed_{0};
  // Keyed once at construction by the table's names; only the counts change.
  mutable std::map<std::string, std::atomic<std::uint64_t>, std::less<>> commandCounts_;
};

}  // namespace wsgate::redis
