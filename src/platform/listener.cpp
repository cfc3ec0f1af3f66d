#include "platform/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <vector>

namespace wsgate::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A strand over the io_context's own executor fits inside an any_io_executor;
// one over an any_io_executor does not, and then every copy of a connection's
// executor (each pending operation and coroutine keeps one) is a heap block.
asio::any_io_executor connectionStrand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  static_assert(sizeof(asio::strand<IoExecutor>) <= sizeof(asio::any_io_executor::object_type));
  if (const auto* io = executor.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

}  // namespace

tcp::endpoint PreferredListenEndpoint(std::span<const tcp::endpoint> resolved) {
  for (const tcp::endpoint& endpoint : resolved) {
    if (endpoint.address().is_v4()) return endpoint;
  }
  return resolved.front();
}

template <class Protocol>
Listener<Protocol>::Listener(asio::any_io_executor executor, ExecutorSource connectionExecutors)
    : executor_(std::move(executor)),
      connectionExecutors_(std::move(connectionExecutors)),
      strand_(asio::make_strand(executor_)),
      pause_(strand_) {}

template <class Protocol>
asio::awaitable<std::optional<ListenFailure>> Listener<Protocol>::ListenTcp(HostPort address, PortSpelling port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto flags = tcp::resolver::passive;
  if (port == PortSpelling::Number) flags |= tcp::resolver::numeric_service;
  auto [resolveError, results] = co_await resolver.async_resolve(ListenHost(address.host), address.port, flags,
                                                                  asio::as_tuple(asio::use_awaitable));
  if (resolveError) co_return ListenFailure{ListenFailure::Step::Resolve, resolveError.message()};
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return ListenFailure{ListenFailure::Step::Resolve, "no address"};
  const tcp::endpoint chosen = PreferredListenEndpoint(endpoints);
  co_return bind(Endpoint(chosen), chosen.protocol() == tcp::v6(), true);
}

template <class Protocol>
template <class P>
  requires std::same_as<P, asio::generic::stream_protocol>
std::optional<ListenFailure> Listener<Protocol>::ListenUnix(const std::string& path) {
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint.path(path);
  } catch (const boost::system::system_error& tooLong) {
    return ListenFailure{ListenFailure::Step::Open, tooLong.code().message()};
  }
  auto failure = bind(Endpoint(endpoint), false, false);
  if (!failure) unixPath_ = path;
  // Only a socket file this listener made is removed; one that was there fails the bind and stays.
  else if (failure->step == ListenFailure::Step::Listen) ::unlink(path.c_str());
  return failure;
}

template <class Protocol>
std::optional<ListenFailure> Listener<Protocol>::bind(const Endpoint& endpoint, bool dualStack, bool reuseAddress) {
  Acceptor acceptor(strand_);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec && reuseAddress) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ListenFailure{ListenFailure::Step::Open, ec.message()};
  acceptor.bind(endpoint, ec);
  if (ec) return ListenFailure{ListenFailure::Step::Bind, ec.message()};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenFailure{ListenFailure::Step::Listen, ec.message()};
  localEndpoint_ = acceptor.local_endpoint(ec);
  acceptor_.emplace(std::move(acceptor));
  listened_ = true;
  return std::nullopt;
}

template <class Protocol>
typename Listener<Protocol>::Endpoint Listener<Protocol>::LocalEndpoint() const {
  return listened_ ? localEndpoint_ : Endpoint{};
}

template <class Protocol>
asio::awaitable<bool> Listener<Protocol>::Run(Accepted accepted, AcceptFailed failed) {
  if (!listened_) co_return false;
  co_await asio::co_spawn(strand_, acceptLoop(this->shared_from_this(), std::move(accepted), std::move(failed)),
                          asio::use_awaitable);
  co_return true;
}

template <class Protocol>
asio::awaitable<void> Listener<Protocol>::acceptLoop([[maybe_unused]] std::shared_ptr<Listener> self,
                                                     Accepted accepted, AcceptFailed failed) {
  while (!stopping_) {
    const asio::any_io_executor strand =
        connectionStrand(connectionExecutors_ ? connectionExecutors_() : executor_);
    auto result = co_await acceptor_->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (const boost::system::error_code ec = std::get<0>(result)) {
      if (stopping_) break;
      // A failure such as running out of descriptors would repeat at once.
      const bool firstInRow = !backoff_.Failing();
      const AcceptFailure failure{ec, backoff_.Failed(), firstInRow};
      failed(failure);
      pause_.expires_after(failure.pause);
      boost::system::error_code cutShort;
      co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, cutShort));
      continue;
    }
    backoff_.Succeeded();
    accepted(std::move(std::get<1>(result)));
  }
  close();
}

template <class Protocol>
void Listener<Protocol>::Stop() {
  asio::post(strand_, [self = this->shared_from_this()] {
    self->stopping_ = true;
    self->pause_.cancel();
    self->close();
  });
}

template <class Protocol>
void Listener<Protocol>::close() {
  if (acceptor_) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
  if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
  unixPath_.clear();
}

template class Listener<tcp>;
template class Listener<asio::generic::stream_protocol>;
template std::optional<ListenFailure> Listener<asio::generic::stream_protocol>::ListenUnix(const std::string& path);

}  // namespace wsgate::platform
