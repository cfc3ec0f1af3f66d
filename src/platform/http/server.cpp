#include "platform/http/server.h"

#include "platform/address.h"
#include "platform/escaped_exception.h"
#include "platform/http/error_log.h"
#include "platform/http/request_reader.h"
#include "platform/listener.h"
#include "platform/log_text.h"
#include "platform/tls/stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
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

}  // namespace

struct Server::Session {
  Session(tcp::socket socket, const std::shared_ptr<tls::Context>& tlsContext) : executor(socket.get_executor()) {
    if (tlsContext) tlsStream.emplace(beast::tcp_stream(std::move(socket)), *tlsContext);
    else plain.emplace(std::move(socket));
  }
  // The TCP layer, under TLS or not: its time limits bound every read and write. On the strand.
  beast::tcp_stream& tcpLayer() { return tlsStream ? tlsStream->next_layer() : *plain; }
  const asio::any_io_executor executor;  // the connection's strand
  std::optional<beast::tcp_stream> plain;
  std::optional<tls::Stream> tlsStream;  // instead of plain, on a TLS server
  beast::flat_buffer buffer;
  bool idle = true;                  // waiting for a request; touched on the strand only
  std::atomic<bool> active{false};   // a request is being handled
  bool takenOver = false;
};

struct Exchange::Parts {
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
  Server::Session& session = parts_.session;
  session.tcpLayer().expires_never();
  auto data = session.buffer.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  session.buffer.clear();
  session.buffer.shrink_to_fit();  // the connection may stay open for long
  if (!session.tlsStream) return {session.plain->release_socket(), nullptr, std::move(buffered)};
  auto tlsStream = std::make_unique<tls::Stream>(std::move(*session.tlsStream));
  session.tlsStream.reset();
  return {tcp::socket(session.executor), std::move(tlsStream), std::move(buffered)};
}

Server::Server(asio::any_io_executor executor, std::string address, Handler handler, ServerSettings settings)
    : address_(std::move(address)),
      handler_(std::move(handler)),
      settings_(std::move(settings)),
      listener_(std::make_shared<TcpListener>(std::move(executor), settings_.connectionExecutors)) {}

Server::~Server() = default;

std::optional<std::string> Server::Listen() {
  const auto hostPort = SplitHostPort(address_);
  if (!hostPort) return fmt::format("listen tcp {}: address {}: {}", address_, address_, kMissingPort);
  // The name lookup runs on a context of its own, so that Listen is done when it returns.
  asio::io_context lookup;
  std::optional<ListenFailure> failure;
  asio::co_spawn(lookup, listener_->ListenTcp(*hostPort, PortSpelling::Number),
                 [&failure](std::exception_ptr thrown, std::optional<ListenFailure> result) {
                   if (thrown) std::rethrow_exception(thrown);
                   failure = std::move(result);
                 });
  lookup.run();
  if (!failure) return std::nullopt;
  if (failure->step == ListenFailure::Step::Bind)
    return fmt::format("listen tcp {}: bind: {}", address_, failure->message);
  return fmt::format("listen tcp {}: {}", address_, failure->message);
}

tcp::endpoint Server::LocalEndpoint() const { return listener_->LocalEndpoint(); }

asio::awaitable<std::optional<std::string>> Server::Serve() {
  auto self = shared_from_this();
  const bool listened = co_await listener_->Run(
      [this](tcp::socket socket) {
        setSocketOptions(socket, settings_.keepAlivePeriod);
        auto session = std::make_shared<Session>(std::move(socket), settings_.tls ? settings_.tls->Current() : nullptr);
        {
          std::lock_guard lock(sessionsMutex_);
          sessions_.emplace(session.get(), session);
        }
        const asio::any_io_executor strand = session->executor;
        asio::co_spawn(strand, serveConnection(std::move(session)), platform::LogIfEscaped{"http connection"});
      },
      [](const AcceptFailure& failure) {
        LogServerError(fmt::format("http: Accept error: {}; retrying in {}", failure.error.message(), failure.pause));
      });
  if (listened || shuttingDown_) co_return std::nullopt;
  co_return "http: server is not listening";
}

std::optional<std::string> Server::Shutdown() {
  shuttingDown_ = true;
  listener_->Stop();
  bool busy = false;
  std::lock_guard lock(sessionsMutex_);
  for (auto& [raw, weak] : sessions_) {
    auto session = weak.lock();
    if (!session) continue;
    if (session->active) busy = true;
    asio::post(session->executor, [session] {
      if (session->idle && !session->takenOver) session->tcpLayer().close();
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
  auto& socket = session->tcpLayer().socket();
  // As the socket reports them: an IPv4 peer of a listener on every interface shows as [::ffff:a.b.c.d].
  const std::string remoteAddress = EndpointText(socket.remote_endpoint(remoteError));
  const std::string localAddress = EndpointText(socket.local_endpoint(localError));
  Exchange::Parts parts{*session, *this};

  // Whatever a request or its handler throws ends this connection only.
  try {
    if (!session->tlsStream) {
      co_await serveRequests(*session, *session->plain, parts, localAddress, remoteAddress);
    } else if (co_await handshake(*session, remoteAddress)) {
      co_await serveRequests(*session, *session->tlsStream, parts, localAddress, remoteAddress);
    }
  } catch (const std::exception& failure) {
    LogServerError(fmt::format("http: panic serving {}: {}", remoteAddress, failure.what()));
    session->active = false;
  }
  if (session->takenOver) co_return;
  boost::system::error_code ignored;
  session->tcpLayer().socket().shutdown(tcp::socket::shutdown_send, ignored);
  session->tcpLayer().close();
}

asio::awaitable<bool> Server::handshake(Session& session, const std::string& remoteAddress) {
  boost::system::error_code ec;
  session.tcpLayer().expires_after(settings_.readTimeout);
  co_await session.tlsStream->async_handshake(asio::ssl::stream_base::server,
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return true;
  if (!shuttingDown_)
    LogServerError(fmt::format("http: TLS handshake error from {}: {}", remoteAddress, LogText(ec.message())));
  co_return false;
}

template <class Stream>
asio::awaitable<void> Server::serveRequests(Session& session, Stream& stream, Exchange::Parts& parts,
                                            const std::string& localAddress, const std::string& remoteAddress) {
  while (!shuttingDown_) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(settings_.maxHeaderBytes));
    parser.body_limit(settings_.maxBodyBytes);
    session.idle = true;
    session.tcpLayer().expires_after(settings_.readTimeout);
    boost::system::error_code ec = co_await ReadRequest(stream, session.buffer, parser);
    session.idle = false;
    if (ec) {
      std::string_view answer;
      if (ec == beast::http::error::header_limit) answer = kHeaderTooLarge;
      else if (ec == beast::http::error::body_limit) answer = kBodyTooLarge;
      else if (ec != beast::http::error::end_of_stream && ec != beast::error::timeout &&
               ec != asio::error::operation_aborted && ec != asio::error::eof &&
               ec != asio::error::connection_reset && session.buffer.size() > 0)
        answer = kBadRequest;
      if (!answer.empty()) {
        session.tcpLayer().expires_after(settings_.writeTimeout);
        co_await asio::async_write(stream, asio::buffer(answer.data(), answer.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return;
    }
    session.active = true;
    session.tcpLayer().expires_after(settings_.writeTimeout);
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
    co_await beast::http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    session.active = false;
    if (ec || !keepAlive) co_return;
  }
}

}  // namespace wsgate::platform::http
