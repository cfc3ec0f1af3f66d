#pragma once
// A plain HTTP/1.1 server on Beast's parser: keep-alive connections, read and
// write time limits, a request-header size limit, TCP keep-alive, take-over of
// a connection by its handler, and a shutdown that closes the listener and the
// idle connections but leaves taken-over connections alone. With a TLS
// context every connection speaks TLS (https) and is handed over in it.
#include "platform/executor_source.h"
#include "platform/shared_snapshot.h"
#include "platform/tls/stream_fwd.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace wsgate::platform {
template <class Protocol>
class Listener;
}  // namespace wsgate::platform

namespace wsgate::platform::http {

using namespace std::chrono_literals;

struct ServerSettings {
  // The whole request must arrive within this time of the start of reading
  // it; it also bounds the wait for the next request on a kept-alive connection.
  std::chrono::steady_clock::duration readTimeout = 30s;
  // The response must be written within this time of the end of the request.
  std::chrono::steady_clock::duration writeTimeout = 30s;
  // Larger request headers are refused with 431 before any handler runs, and
  // so is a header name or value longer than kMaxFieldBytes (request_reader.h).
  std::size_t maxHeaderBytes = 1 << 20;
  // No handler reads a body; larger ones are refused rather than buffered.
  std::size_t maxBodyBytes = 1 << 20;
  // TCP keep-alive probes on accepted connections.
  std::chrono::seconds keepAlivePeriod = 3min;
  // Where each accepted connection runs, on a strand of its own; when empty,
  // on the server's executor.
  ExecutorSource connectionExecutors;
  // When set, each connection begins with a TLS handshake, bounded by
  // readTimeout; a failed one is logged and ends the connection. Each
  // connection takes the context current at its accept: one put in its
  // place (a renewed certificate) reaches the connections after it, and
  // an open one keeps its own, which OpenSSL counts a reference to.
  std::shared_ptr<const SharedSnapshot<tls::Context>> tls;
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A connection its handler took from the server, with the bytes the server had
// already read beyond the request.
struct TakenOverConnection {
  boost::asio::ip::tcp::socket socket;  // unused when tls is set
  std::unique_ptr<tls::Stream> tls;     // the TLS connection over the socket, on a TLS server
  std::string buffered;
};

class Exchange {
 public:
  const Request& request() const { return request_; }
  // Host and port joined by a colon, an IPv6 host in square brackets.
  const std::string& RemoteAddress() const { return remoteAddress_; }
  const std::string& LocalAddress() const { return localAddress_; }

  // The response the server writes once the handler returns. The server adds
  // Date and Content-Length, and a text content type when none is set.
  void Respond(Response response) { response_ = std::move(response); }

  // Takes the connection out of the server's hands: no deadline stays on it,
  // nothing more is written or read by the server, and Shutdown leaves it open.
  TakenOverConnection TakeOver();

 private:
  friend class Server;
  struct Parts;
  Exchange(Request request, Parts& parts);

  Request request_;
  Parts& parts_;
  std::string remoteAddress_;
  std::string localAddress_;
  std::optional<Response> response_;
  bool takenOver_ = false;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Session;
  // `executor` runs the accept loop; each accepted connection gets a strand of its own on it.
  Server(boost::asio::any_io_executor executor, std::string address, Handler handler, ServerSettings settings = {});
  ~Server();

  // Binds and listens on the address ("host:port"; an empty host means every
  // interface). Returns the error text when that fails.
  std::optional<std::string> Listen();
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // Accepts and serves connections until Shutdown. Returns no error after a
  // shutdown, or the error text when the server was not listening.
  boost::asio::awaitable<std::optional<std::string>> Serve();

  // Closes the listener and the idle connections, from any thread; a request
  // in progress finishes and its connection then closes. Returns
  // "context canceled" when requests were still in progress.
  std::optional<std::string> Shutdown();

 private:
  friend class Exchange;
  boost::asio::awaitable<void> serveConnection(std::shared_ptr<Session> session);
  boost::asio::awaitable<bool> handshake(Session& session, const std::string& remoteAddress);
  // The requests of one connection, over `stream` (TCP or TLS) until it ends or is taken over.
  template <class Stream>
  boost::asio::awaitable<void> serveRequests(Session& session, Stream& stream, Exchange::Parts& parts,
                                             const std::string& localAddress, const std::string& remoteAddress);
  void forget(Session* session);

  std::string address_;
  Handler handler_;
  ServerSettings settings_;
  std::shared_ptr<Listener<boost::asio::ip::tcp>> listener_;
  std::atomic<bool> shuttingDown_{false};
  std::mutex sessionsMutex_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
};

}  // namespace wsgate::platform::http
