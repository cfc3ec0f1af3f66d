#pragma once
// The control server: listens on TCP (host:port, :port, [v6]:port) or on a
// Unix socket path, runs one request loop per connection, and stops with a
// limit on how long it waits for open connections.
#include "platform/executor_source.h"
#include "redis/command_table.h"
#include "redis/connection.h"
#include "redis/connection_manager.h"
#include "redis/dispatcher.h"
#include "redis/error.h"
#include "redis/parse.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsgate::platform {
template <class Protocol>
class Listener;
}  // namespace wsgate::platform

namespace wsgate::redis {

struct ServerSettings {
  // Where each connection runs, each on its own strand; when empty, on the
  // server's executor.
  platform::ExecutorSource connectionExecutors;
  // The most one request may declare: its bulk lengths together, or its
  // inline line.
  std::size_t maxRequestBytes;
  // The bound of each connection's outbound queue, past which a subscriber
  // is disconnected.
  std::size_t subscriberQueueBytes;
  // The password a connection gives before its other commands; none by default.
  std::optional<std::string> password{};
  // The connections open at once; one past them is refused and closed.
  std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
  // Called once the listener listens, before the first accept.
  std::function<void()> listening;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use NewServer, which checks the command table.
  Server(boost::asio::any_io_executor executor, std::string addr, CommandTable methods,
         ServerSettings settings);

  // Listens and runs the accept loop until Stop; an error at once when it
  // cannot listen.
  boost::asio::awaitable<Error> Start();
  // Ends the accept loop, ends the idle connections at once and the others
  // after the command they run, and waits up to `timeout` seconds for them
  // to end; ErrStopServerTimeout when some outlive it.
  boost::asio::awaitable<Error> Stop(unsigned timeout);
  // Dispatches one request to its command.
  boost::asio::awaitable<Outcome> apply(Request& request, Client& client) const {
    return dispatcher_.Dispatch(request, client);
  }
  // Why the server's rows and its handler's cannot serve together.
  Error CheckCommands() const { return dispatcher_.Check(); }

  const std::string& Address() const { return addr_; }
  // Read by each connection once as it starts.
  std::size_t MaxRequestBytes() const { return maxRequestBytes_.load(std::memory_order_relaxed); }
  // Whether a connection gives the password before its other commands.
  bool PasswordRequired() const { return settings_.password.has_value(); }
  std::size_t SubscriberQueueBytes() const { return subscriberQueueBytes_.load(std::memory_order_relaxed); }
  // New bounds, from any thread, for the connections accepted after it;
  // the open ones keep theirs.
  void SetLimits(std::size_t maxRequestBytes, std::size_t subscriberQueueBytes, std::size_t maxConnections);
  // The control connections open now.
  std::int64_t ConnectionCount() const { return cm_->Counter(); }
  // Since the start: connections accepted, and requests dispatched.
  std::uint64_t ConnectionsReceived() const { return connectionsReceived_.load(std::memory_order_relaxed); }
  std::uint64_t CommandsProcessed() const { return dispatcher_.CommandsProcessed(); }
  // Since the start: connections refused for passing maxConnections, and
  // wrong passwords given.
  std::uint64_t ConnectionsRejected() const { return connectionsRejected_.load(std::memory_order_relaxed); }
  std::uint64_t FailedAuths() const { return dispatcher_.FailedAuths(); }
  // Requests dispatched since the start, per command of the table (Dispatcher).
  std::vector<std::pair<std::string, std::uint64_t>> CommandCounts() const { return dispatcher_.CommandCounts(); }

 private:
  // Coroutines take what they keep by value, not through lambda captures,
  // whose lifetime g++ 12 gets wrong in coroutines.
  static boost::asio::awaitable<Error> serve(std::shared_ptr<Server> self);
  boost::asio::awaitable<Error> listen();
  boost::asio::awaitable<void> acceptLoop();
  void accepted(Connection::Socket socket);
  // Tells a connection past maxConnections why, and closes it.
  void refuse(Connection::Socket socket);

  const ServerSettings settings_;
  const std::string addr_;
  // A TCP address has a colon; any other text is the path of a Unix-domain socket.
  const bool tcp_;
  const Dispatcher dispatcher_;
  const std::shared_ptr<platform::Listener<boost::asio::generic::stream_protocol>> listener_;
  std::shared_ptr<ConnectionManager> cm_ = std::make_shared<ConnectionManager>();
  std::atomic<std::size_t> maxRequestBytes_;
  std::atomic<std::size_t> subscriberQueueBytes_;
  std::atomic<std::size_t> maxConnections_;
  std::atomic<std::uint64_t> connectionsReceived_{0};
  std::atomic<std::uint64_t> connectionsRejected_{0};
};

// Builds the server on its own rows and the command table of `handler`.
template <class H>
std::pair<std::shared_ptr<Server>, Error> NewServer(boost::asio::any_io_executor executor, std::string addr,
                                                    H& handler, ServerSettings settings) {
  auto server = std::make_shared<Server>(std::move(executor), std::move(addr), handler.Commands(), std::move(settings));
  if (Error error = server->CheckCommands()) return {nullptr, std::move(error)};
  return {std::move(server), {}};
}

}  // namespace wsgate::redis
