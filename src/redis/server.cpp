#include "redis/server.h"

#include "platform/address.h"
#include "platform/logger.h"
#include "redis/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <unistd.h>

#include <cstring>

namespace wsgate::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string ErrStopServerTimeout = "stop server wait timeout";

namespace {

// Host and port text of a TCP peer; an IPv6 host in brackets, an IPv4
// peer on a dual-stack listener as plain IPv4.
std::string peerAddress(const asio::generic::stream_protocol::endpoint& peer) {
  tcp::endpoint ep;
  if (peer.size() > ep.capacity()) return "unknown";
  std::memcpy(ep.data(), peer.data(), peer.size());
  ep.resize(peer.size());
  return platform::EndpointText(ep);
}

asio::awaitable<void> connectionTask(std::shared_ptr<const Server> server, std::shared_ptr<ConnectionManager> cm,
                                     Connection::Socket socket, std::string clientAddr) {
  auto conn = Connection::Make(std::move(socket), server->SubscriberQueueBytes());
  cm->Track(conn);
  Error error = co_await handleConn(*server, conn, clientAddr);
  cm->Forget(*conn);
  if (error) WSGATE_LOG("handle connection {} failed {}", clientAddr, *error);
  cm->Done();
}

}  // namespace

Server::Server(asio::any_io_executor executor, std::string addr, CommandTable methods, ServerSettings settings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      listenerStrand_(asio::make_strand(executor_)),
      addr_(std::move(addr)),
      dispatcher_(std::move(methods), settings_.password) {}

asio::awaitable<Error> Server::Start() {
  co_return co_await asio::co_spawn(listenerStrand_, serve(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<Error> Server::serve(std::shared_ptr<Server> self) {
  if (Error error = co_await self->listen()) co_return error;
  if (self->settings_.listening) self->settings_.listening();
  co_await self->acceptLoop();
  co_return Error{};
}

asio::awaitable<Error> Server::listen() {
  boost::system::error_code ec;
  asio::generic::stream_protocol::endpoint endpoint;
  if (const auto hostPort = platform::SplitHostPort(addr_)) {
    tcp::resolver resolver(executor_);
    const std::string lookup = platform::ListenHost(hostPort->host);
    // g++ 12 mishandles structured bindings of co_await results: unpack by hand.
    auto resolved = co_await resolver.async_resolve(lookup, hostPort->port, tcp::resolver::passive,
                                                    asio::as_tuple(asio::use_awaitable));
    auto resolveError = std::get<0>(resolved);
    const auto& results = std::get<1>(resolved);
    if (resolveError) co_return fmt::format("fail to resolve addr: {}", resolveError.message());
    // Prefer an IPv4 address for a name that has both, as a resolver of one address would.
    tcp::endpoint chosen = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        chosen = entry.endpoint();
        break;
      }
    }
    endpoint = chosen;
    socket_.emplace(listenerStrand_);
    socket_->open(endpoint.protocol(), ec);
    if (!ec && hostPort->host.empty()) {
      // Every interface: IPv6 and IPv4 alike.
      socket_->set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) socket_->set_option(asio::socket_base::reuse_address(true), ec);
    proto_ = Proto::Tcp;
  } else {
    endpoint = asio::local::stream_protocol::endpoint(addr_);
    socket_.emplace(listenerStrand_);
    socket_->open(endpoint.protocol(), ec);
    proto_ = Proto::Unix;
  }
  bool bound = false;
  if (!ec) {
    socket_->bind(endpoint, ec);
    bound = !ec;
  }
  if (!ec) socket_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    socket_.reset();
    // Only a socket file this listener made is removed; an old one stays.
    if (proto_ == Proto::Unix && bound) ::unlink(addr_.c_str());
    proto_ = Proto::None;
    co_return fmt::format("fail to listen tcp: {}", ec.message());
  }
  co_return Error{};
}

asio::awaitable<void> Server::acceptLoop() {
  auto self = shared_from_this();
  while (!stopping_) {
    const asio::any_io_executor connectionStrand =
        asio::make_strand(settings_.connectionExecutors ? settings_.connectionExecutors() : executor_);
    auto accepted = co_await socket_->async_accept(connectionStrand, asio::as_tuple(asio::use_awaitable));
    if (const boost::system::error_code ec = std::get<0>(accepted)) {
      // A stop is seen at the top. Other failures (out of descriptors, say)
      // would repeat at once: retry after a pause, logged once per run.
      if (stopping_) continue;
      if (!acceptBackoff_.Failing()) {
        WSGATE_LOG("redis server accept at {} failed {}, retrying with pauses of {} to {}", addr_, ec.message(),
                   platform::AcceptBackoff::kFirstPause, platform::AcceptBackoff::kMaxPause);
      }
      acceptPause_.expires_after(acceptBackoff_.Failed());
      boost::system::error_code cutShort;
      co_await acceptPause_.async_wait(asio::redirect_error(asio::use_awaitable, cutShort));
      continue;
    }
    acceptBackoff_.Succeeded();
    Connection::Socket socket = std::move(std::get<1>(accepted));
    std::string clientAddr = "unknown";
    if (proto_ == Proto::Tcp) {
      boost::system::error_code peerError;
      auto peer = socket.remote_endpoint(peerError);
      if (!peerError) clientAddr = peerAddress(peer);
      // Replies go out a batch per write: none may wait for the peer's delayed ACK.
      socket.set_option(tcp::no_delay(true), peerError);
    }
    // Counted here rather than in its task, so a Stop that follows waits for it.
    cm_->Add(1);
    connectionsReceived_.fetch_add(1, std::memory_order_relaxed);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, connectionTask(self, cm_, std::move(socket), std::move(clientAddr)), asio::detached);
  }
  closeListener();
}

void Server::closeListener() {
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
  }
  // Closing a Unix-domain listener also removes the socket file it made.
  if (proto_ == Proto::Unix) ::unlink(addr_.c_str());
  proto_ = Proto::None;
}

asio::awaitable<Error> Server::Stop(unsigned timeout) {
  auto self = shared_from_this();
  asio::post(listenerStrand_, [self] {
    self->stopping_ = true;
    self->acceptPause_.cancel();
    if (self->socket_) {
      boost::system::error_code ignored;
      self->socket_->cancel(ignored);
    }
  });
  // Idle connections end at once; those running a command end after its reply.
  cm_->StopAll();
  bool allEnded = co_await cm_->Wait(std::chrono::seconds(timeout));
  WSGATE_LOG("redis server stop at {}", addr_);
  co_return allEnded ? Error{} : Error{ErrStopServerTimeout};
}

}  // namespace wsgate::redis
