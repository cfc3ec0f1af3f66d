#include "platform/http/server.h"

#include "platform/accept_backoff.h"
#include "platform/address.h"
#include "platform/http/error_log.h"
#include "platform/http/request_reader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <ctime>

namespace wsgate::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Answers written by the server itself; the connection is closed after them.
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kBodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n413 Request Entity Too Large";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", utc);
}

// Keep-alive probes find vanished peers; no Nagle delay, since every write
// is a whole response or a batch of whole frames.
void setSocketOptions(tcp::socket& socket, std::chrono::seconds period) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(tcp::socket::keep_alive(true), ec);
  const int seconds = static_cast<int>(period.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

std::optional<tcp::endpoint> parseListenAddress(const std::string& address, std::string& error) {
  const auto hostPort = SplitHostPort(address);
  if (!hostPort) {
    error = fmt::format("listen tcp {}: address {}: {}", address, address, kMissingPort);
    return std::nullopt;
  }
  boost::system::error_code ec;
  asio::io_context resolverContext;
  tcp::resolver resolver(resolverContext);
  auto results = resolver.resolve(ListenHost(hostPort->host), hostPort->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    error = fmt::format("listen tcp {}: {}", address, ec ? ec.message() : "no address");
    return std::nullopt;
  }
  return results.begin()->endpoint();
}

}  // namespace

struct Server::Session {
  explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool idle = true;                  // waiting for a request; touched on the strand only
  std::atomic<bool> active{false};   // a request is being handled
  bool takenOver = false;
};

struct Exchange::Parts {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  Server::Session& session;
  Server& server;
};

Exchange::Exchange(Request request, Parts& parts) : request_(std::move(request)), parts_(parts) {}

TakenOverConnection Exchange::TakeOver() {
  takenOver_ = true;
  // From now on the connection is no request in progress, and no business of Shutdown.
  parts_.session.takenOver = true;
  parts_.session.active = false;
  parts_.server.forget(&parts_.session);
  parts_.stream.expires_never();
  auto data = parts_.buffer.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  parts_.buffer.clear();
  parts_.buffer.shrink_to_fit();  // the connection may stay open for long
  return {parts_.stream.release_socket(), std::move(buffered)};
}

Server::Server(asio::any_io_executor executor, std::string address, Handler handler, ServerSettings settings)
    : executor_(std::move(executor)), address_(std::move(address)), handler_(std::move(handler)), settings_(settings) {}

Server::~Server() = default;

std::optional<std::string> Server::Listen() {
  std::string error;
  auto endpoint = parseListenAddress(address_, error);
  if (!endpoint) return error;
  auto acceptor = std::make_unique<tcp::acceptor>(executor_);
  boost::system::error_code ec;
  acceptor->open(endpoint->protocol(), ec);
  if (!ec && endpoint->protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    acceptor->bind(*endpoint, ec);
    if (ec) return fmt::format("listen tcp {}: bind: {}", address_, ec.message());
  }
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fmt::format("listen tcp {}: {}", address_, ec.message());
  acceptor_ = std::move(acceptor);
  return std::nullopt;
}

tcp::endpoint Server::LocalEndpoint() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint{};
}

asio::awaitable<std::optional<std::string>> Server::ListenAndServe() {
  if (auto error = Listen()) co_return error;
  co_return co_await Serve();
}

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

asio::awaitable<std::optional<std::string>> Server::Serve() {
  if (!acceptor_) co_return shuttingDown_ ? std::nullopt : std::optional<std::string>("http: server is not listening");
  auto self = shared_from_this();
  AcceptBackoff backoff;
  for (;;) {
    if (shuttingDown_) co_return std::nullopt;
    boost::system::error_code ec;
    asio::any_io_executor strand =
        connectionStrand(settings_.connectionExecutors ? settings_.connectionExecutors() : executor_);
    tcp::socket socket = co_await acceptor_->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (shuttingDown_ || ec == asio::error::operation_aborted) co_return std::nullopt;
      const auto retry = backoff.Failed();
      LogServerError(fmt::format("http: Accept error: {}; retrying in {}", ec.message(), retry));
      asio::steady_timer pause(executor_, retry);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff.Succeeded();
    setSocketOptions(socket, settings_.keepAlivePeriod);
    auto session = std::make_shared<Session>(std::move(socket));
    {
      std::lock_guard lock(sessionsMutex_);
      sessions_.emplace(session.get(), session);
    }
    asio::co_spawn(strand, serveConnection(std::move(session)), asio::detached);
  }
}

std::optional<std::string> Server::Shutdown() {
  shuttingDown_ = true;
  if (acceptor_) {
    asio::post(acceptor_->get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_->close(ec);
    });
  }
  bool busy = false;
  std::lock_guard lock(sessionsMutex_);
  for (auto& [raw, weak] : sessions_) {
    auto session = weak.lock();
    if (!session) continue;
    if (session->active) busy = true;
    asio::post(session->stream.get_executor(), [session] {
      if (session->idle && !session->takenOver) session->stream.close();
    });
  }
  if (busy) return std::string("context canceled");
  return std::nullopt;
}

void Server::forget(Session* session) {
  std::lock_guard lock(sessionsMutex_);
  sessions_.erase(session);
}

asio::awaitable<void> Server::serveConnection(std::shared_ptr<Session> session) {
  auto self = shared_from_this();
  struct Forget {
    Server* server;
    Session* session;
    ~Forget() { server->forget(session); }
  } forget{this, session.get()};

  boost::system::error_code localError, remoteError;
  auto& socket = session->stream.socket();
  // As the socket reports them: an IPv4 peer of a listener on every interface shows as [::ffff:a.b.c.d].
  const std::string remoteAddress = EndpointText(socket.remote_endpoint(remoteError));
  const std::string localAddress = EndpointText(socket.local_endpoint(localError));
  Exchange::Parts parts{session->stream, session->buffer, *session, *this};

  // Whatever a request or its handler throws ends this connection only.
  try {
    while (!shuttingDown_) {
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(settings_.maxHeaderBytes));
      parser.body_limit(settings_.maxBodyBytes);
      session->idle = true;
      session->stream.expires_after(settings_.readTimeout);
      boost::system::error_code ec = co_await ReadRequest(session->stream, session->buffer, parser);
      session->idle = false;
      if (ec) {
        std::string_view answer;
        if (ec == beast::http::error::header_limit) answer = kHeaderTooLarge;
        else if (ec == beast::http::error::body_limit) answer = kBodyTooLarge;
        else if (ec != beast::http::error::end_of_stream && ec != beast::error::timeout &&
                 ec != asio::error::operation_aborted && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && session->buffer.size() > 0)
          answer = kBadRequest;
        if (!answer.empty()) {
          session->stream.expires_after(settings_.writeTimeout);
          co_await asio::async_write(session->stream, asio::buffer(answer.data(), answer.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      session->active = true;
      session->stream.expires_after(settings_.writeTimeout);
      Exchange exchange(parser.release(), parts);
      exchange.remoteAddress_ = remoteAddress;
      exchange.localAddress_ = localAddress;
      co_await handler_(exchange);
      if (exchange.takenOver_) co_return;
      Response response = exchange.response_ ? std::move(*exchange.response_) : Response{beast::http::status::ok, 11};
      response.version(11);
      response.set(beast::http::field::date, httpDate());
      if (response.find(beast::http::field::content_type) == response.end() && !response.body().empty())
        response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
      const bool keepAlive = exchange.request().keep_alive() && !shuttingDown_;
      response.keep_alive(keepAlive);
      response.prepare_payload();
      co_await beast::http::async_write(session->stream, response, asio::redirect_error(asio::use_awaitable, ec));
      session->active = false;
      if (ec || !keepAlive) break;
    }
  } catch (const std::exception& failure) {
    LogServerError(fmt::format("http: panic serving {}: {}", remoteAddress, failure.what()));
    session->active = false;
  }
  boost::system::error_code ignored;
  session->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  session->stream.close();
}

}  // namespace wsgate::platform::http
