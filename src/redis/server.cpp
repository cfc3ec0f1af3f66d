#include "redis/server.h"

#include "platform/address.h"
#include "platform/listener.h"
#include "platform/escaped_exception.h"
#include "platform/logger.h"
#include "redis/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wsgate::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string ErrStopServerTimeout = "stop server wait timeout";

namespace {

// redis-server's answer past maxclients, which client libraries show as it is.
constexpr std::string_view kMaxClientsReached = "-ERR max number of clients reached\r\n";

// Host and port text of a TCP peer; an IPv6 host in brackets, an IPv4
// peer on a dual-stack listener as plain IPv4.
std::string peerAddress(const asio::generic::stream_protocol::endpoint& peer) {
  tcp::endpoint ep;
  // The generic endpoint is copied as raw bytes, so its size must fit the TCP endpoint before the
  // memcpy.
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
  if (error) WSGATE_LOG_PEER(Warn, clientAddr, "handle connection {} failed {}", clientAddr, *error);
  cm->Done();
}

}  // namespace

Server::Server(asio::any_io_executor executor, std::string addr, CommandTable methods, ServerSettings settings)
    : settings_(std::move(settings)),
      addr_(std::move(addr)),
      tcp_(platform::SplitHostPort(addr_).has_value()),
      dispatcher_(std::move(methods), settings_.password),
      listener_(std::make_shared<platform::StreamListener>(std::move(executor), settings_.connectionExecutors)),
      maxRequestBytes_(settings_.maxRequestBytes),
      subscriberQueueBytes_(settings_.subscriberQueueBytes),
      maxConnections_(settings_.maxConnections) {}

void Server::SetLimits(std::size_t maxRequestBytes, std::size_t subscriberQueueBytes, std::size_t maxConnections) {
  maxRequestBytes_.store(maxRequestBytes, std::memory_order_relaxed);
  subscriberQueueBytes_.store(subscriberQueueBytes, std::memory_order_relaxed);
  maxConnections_.store(maxConnections, std::memory_order_relaxed);
}

asio::awaitable<Error> Server::Start() { co_return co_await serve(shared_from_this()); }

asio::awaitable<Error> Server::serve(std::shared_ptr<Server> self) {
  if (Error error = co_await self->listen()) co_return error;
  // Runs on the listener's strand, so accepting waits until the callback returns.
  if (self->settings_.listening) self->settings_.listening();
  co_await self->acceptLoop();
  co_return Error{};
}

asio::awaitable<Error> Server::listen() {
  std::optional<platform::ListenFailure> failure;
  if (tcp_) {
    failure = co_await listener_->ListenTcp(*platform::SplitHostPort(addr_), platform::PortSpelling::NumberOrServiceName);
  } else {
    failure = listener_->ListenUnix(addr_);
  }
  if (!failure) co_return Error{};
  if (failure->step == platform::ListenFailure::Step::Resolve)
    co_return fmt::format("fail to resolve addr: {}", failure->message);
  co_return fmt::format("fail to listen tcp: {}", failure->message);
}

asio::awaitable<void> Server::acceptLoop() {
  auto self = shared_from_this();
  co_await listener_->Run([this](Connection::Socket socket) { accepted(std::move(socket)); },
                          [this](const platform::AcceptFailure& failure) {
                            // Logged once per run of failures; the pauses between them grow.
                            if (!failure.firstInRow) return;
                            WSGATE_LOG(Warn, "redis server accept at {} failed {}, retrying with pauses of {} to {}",
                                       addr_, failure.error.message(), platform::AcceptBackoff::kFirstPause,
                                       platform::AcceptBackoff::kMaxPause);
                          });
}

void Server::accepted(Connection::Socket socket) {
  std::string clientAddr = "unknown";
  if (tcp_) {
    boost::system::error_code peerError;
    auto peer = socket.remote_endpoint(peerError);
    if (!peerError) clientAddr = peerAddress(peer);
    // Replies go out a batch per write: none may wait for the peer's delayed ACK.
    socket.set_option(tcp::no_delay(true), peerError);
  }
  // Accepts run one at a time on the listener's strand and only they add: the count cannot pass the bound.
  if (static_cast<std::size_t>(std::max<std::int64_t>(cm_->Counter(), 0)) >= maxConnections_.load(std::memory_order_relaxed)) {
    refuse(std::move(socket));
    return;
  }
  // Counted here rather than in its task, so a Stop that follows waits for it.
  cm_->Add(1);
  connectionsReceived_.fetch_add(1, std::memory_order_relaxed);
  auto executor = socket.get_executor();
  asio::co_spawn(executor, connectionTask(shared_from_this(), cm_, std::move(socket), std::move(clientAddr)),
                 platform::LogIfEscaped{"control connection"});
}

void Server::refuse(Connection::Socket socket) {
  connectionsRejected_.fetch_add(1, std::memory_order_relaxed);
  // One short line into a fresh socket's empty send buffer: written at once
  // or not at all, never waited for.
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kMaxClientsReached), ignored);
  socket.shutdown(Connection::Socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<Error> Server::Stop(unsigned timeout) {
  auto self = shared_from_this();
  listener_->Stop();
  // Idle connections end at once; those running a command end after its reply.
  cm_->StopAll();
  bool allEnded = co_await cm_->Wait(std::chrono::seconds(timeout));
  WSGATE_LOG(Info, "redis server stop at {}", addr_);
  co_return allEnded ? Error{} : Error{ErrStopServerTimeout};
}

}  // namespace wsgate::redis
