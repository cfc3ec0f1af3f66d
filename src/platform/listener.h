#pragma once
// The listening socket of every server: binds a TCP "host:port" (or, for
// stream sockets of any family, a Unix-domain socket path), accepts with a
// pause after failures, puts each accepted connection on a strand of its own
// on the next executor, and stops from any thread.
//
// Threads: Listen once, before Run, from one thread. The accept loop and
// both callbacks run on the listener's own strand; Stop and LocalEndpoint
// are safe from any thread.
#include "platform/accept_backoff.h"
#include "platform/address.h"
#include "platform/executor_source.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace wsgate::platform {

// Why a listener does not listen: the step that failed and the system's text.
struct ListenFailure {
  enum class Step { Resolve, Open, Bind, Listen };
  Step step;
  std::string message;
};

// One failed accept, before the pause that follows it.
struct AcceptFailure {
  boost::system::error_code error;
  std::chrono::milliseconds pause;
  bool firstInRow;  // the accept before it succeeded, or there was none
};

// How the port of a TCP address may be written.
enum class PortSpelling { Number, NumberOrServiceName };

// The address a name listens on: its first IPv4 address when it has one, as
// a resolver that gives one address would, else its first address.
boost::asio::ip::tcp::endpoint PreferredListenEndpoint(std::span<const boost::asio::ip::tcp::endpoint> resolved);

template <class Protocol>
class Listener : public std::enable_shared_from_this<Listener<Protocol>> {
 public:
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;
  // Takes each accepted connection, whose executor is its own strand.
  using Accepted = std::function<void(Socket)>;
  using AcceptFailed = std::function<void(const AcceptFailure&)>;

  // Connections go to the executors of `connectionExecutors` in turn, or to
  // `executor` when it is empty; the accept loop runs on a strand of `executor`.
  Listener(boost::asio::any_io_executor executor, ExecutorSource connectionExecutors);

  // Resolves the host on the caller's executor. An empty host means every
  // interface; an IPv6 listener takes IPv4 connections as well.
  boost::asio::awaitable<std::optional<ListenFailure>> ListenTcp(HostPort address, PortSpelling port);
  // Makes the socket file at `path`, which Stop removes; a file already
  // there is left alone and fails the bind. A member template, so that
  // making the TCP listener never compiles it.
  template <class P = Protocol>
    requires std::same_as<P, boost::asio::generic::stream_protocol>
  std::optional<ListenFailure> ListenUnix(const std::string& path);

  // Where Listen bound; the default endpoint before.
  Endpoint LocalEndpoint() const;

  // Accepts until Stop, a pause after each failure, longer while they
  // repeat. False at once when Listen did not succeed.
  boost::asio::awaitable<bool> Run(Accepted accepted, AcceptFailed failed);

  // Closes the listener (removing its socket file) and ends Run.
  void Stop();

 private:
  using Acceptor = boost::asio::basic_socket_acceptor<Protocol>;

  std::optional<ListenFailure> bind(const Endpoint& endpoint, bool dualStack, bool reuseAddress);
  // `self` keeps the listener alive while the loop runs.
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> self, Accepted accepted, AcceptFailed failed);
  void close();

  const boost::asio::any_io_executor executor_;
  const ExecutorSource connectionExecutors_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::optional<Acceptor> acceptor_;
  Endpoint localEndpoint_;          // set by Listen, read-only after
  std::atomic<bool> listened_{false};
  std::string unixPath_;            // the socket file this listener made; on the strand after Listen
  AcceptBackoff backoff_;           // on the strand
  boost::asio::steady_timer pause_; // on the strand; Stop cuts it short
  bool stopping_ = false;           // on the strand
};

using TcpListener = Listener<boost::asio::ip::tcp>;
// TCP or Unix-domain, as the address says.
using StreamListener = Listener<boost::asio::generic::stream_protocol>;

extern template class Listener<boost::asio::ip::tcp>;
extern template class Listener<boost::asio::generic::stream_protocol>;

}  // namespace wsgate::platform
