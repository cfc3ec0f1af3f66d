#include "redis/connection.h"

#include "platform/logger.h"
#include "redis/channel_writer.h"
#include "redis/subscription_table.h"
#include "redis/parse.h"
#include "redis/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>

namespace wsgate::redis {

namespace asio = boost::asio;

namespace {

// Pipelined replies are sent together, but never more than this is held back.
constexpr std::size_t kFlushThreshold = 64 * 1024;
// A reply buffer that grew past this is given back after it was sent.
constexpr std::size_t kKeepCapacity = 16 * 1024;

std::atomic<ConnectionId> nextConnectionId{1};

}  // namespace

Connection::Connection(Socket socket, std::size_t queueBytes)
    : id_(nextConnectionId.fetch_add(1, std::memory_order_relaxed)),
      socket_(std::move(socket)),
      outbound_(socket_, queueBytes) {
  // The outbound queue writes at once what the socket takes without waiting.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

std::shared_ptr<Connection> Connection::Make(Socket socket, std::size_t queueBytes) {
  std::shared_ptr<Connection> conn(new Connection(std::move(socket), queueBytes));
  conn->outbound_.SetOwner(conn);
  // A stream whose write failed is broken: the request loop's read ends
  // with the close, and the connection with the failed write's error.
  conn->outbound_.SetFailureHandler([raw = conn.get()](const boost::system::error_code&) { raw->Close(); });
  return conn;
}

asio::awaitable<ReadOutcome> Connection::ReadMore() {
  std::span<char> space = reader_.Space();
  auto outcome = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(outcome);
  std::size_t n = std::get<1>(outcome);
  reader_.Commit(n);
  if (!ec) co_return ReadOutcome{true, false, {}};
  if (ec == asio::error::eof) co_return ReadOutcome{false, true, "EOF"};
  co_return ReadOutcome{false, false, ec.message()};
}

asio::awaitable<Error> Connection::Flush() {
  if (pending_.empty()) co_return Error{};
  // The replies the loop waits for do not count against the bound: the
  // loop reads no further request until they are out.
  const platform::Pushed queued = outbound_.WriteOrQueue(pending_);
  if (pending_.capacity() > kKeepCapacity) std::string().swap(pending_);
  if (queued != platform::Pushed::Queued) {
    co_return outbound_.Failure() ? outbound_.Failure().message() : std::string("use of closed network connection");
  }
  const boost::system::error_code failed = co_await outbound_.WaitWritten(outbound_.Mark());
  if (failed) co_return failed.message();
  co_return Error{};
}

platform::Pushed Connection::Publish(platform::OutboundFrame frame) {
  return outbound_.Push(std::move(frame));
}

void Connection::Close() {
  outbound_.Close();
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Connection::CloseLater() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void Connection::StopWhenIdle() {
  stopRequested_ = true;
  if (idle_) Close();
}

namespace {

// The request loop proper; the caller does the clean-up.
asio::awaitable<Error> serve(const Server& server, Connection& conn, Client& client) {
  // Read once: a reload's bound reaches the connections after it.
  const std::size_t maxRequestBytes = server.MaxRequestBytes();
  const RequestLimits authenticated{.maxRequestBytes = maxRequestBytes};
  const RequestLimits stranger = LimitsBeforeAuth(maxRequestBytes);
  RequestParser parser(maxRequestBytes);
  Request request;
  for (;;) {
    parser.SetLimits(server.PasswordRequired() && !client.Authenticated ? stranger : authenticated);
    std::string parseError;
    ParseStatus status = parser.Parse(conn.Reader(), request, parseError);
    if (status == ParseStatus::NeedMore) {
      // Replies go out before the loop waits for the client.
      if (Error error = co_await conn.Flush()) co_return error;
      if (conn.StopRequested()) co_return Error{};
      conn.SetIdle(true);
      ReadOutcome read = co_await conn.ReadMore();
      conn.SetIdle(false);
      if (conn.StopRequested()) co_return Error{};
      if (read.ok) continue;
      // A peer that ends its input between requests asks for nothing more:
      // a reply then would be one it never asked for.
      if (read.endOfStream && parser.AtRequestBoundary(conn.Reader())) co_return Error{};
      parseError = parser.Interrupted(read.error, read.endOfStream);
      status = ParseStatus::Failed;
    }
    if (status == ParseStatus::Failed) {
      StringSink sink(conn.Pending());
      NewErrorReply(parseError).WriteTo(sink);
      co_return co_await conn.Flush();
    }
    request.Host = client.Host;
    Outcome outcome = co_await server.apply(request, client);
    // The arguments are not kept while the connection waits for its next request.
    request.Args.clear();
    if (!outcome.reply) co_return co_await conn.Flush();
    StringSink sink(conn.Pending(), client.Proto);
    WriteResult written = outcome.reply->WriteTo(sink);
    if (written.error) {
      // What was encoded before the refused value still goes out.
      co_await conn.Flush();
      co_return written.error;
    }
    if (outcome.stream) {
      // The confirmations go out before the writers start: no frame of
      // their channels can come first. The loop then reads on beside them.
      if (Error error = co_await conn.Flush()) co_return error;
      client.Subscribed.Start(*outcome.stream);
    }
    if (outcome.endsConnection || conn.StopRequested()) co_return co_await conn.Flush();
    if (conn.Pending().size() >= kFlushThreshold) {
      if (Error error = co_await conn.Flush()) co_return error;
    }
  }
}

}  // namespace

asio::awaitable<Error> handleConn(const Server& server, std::shared_ptr<Connection> conn, std::string clientAddr) {
  Client client{conn, 0, std::chrono::system_clock::now(), clientAddr};
  Error result;
  try {
    result = co_await serve(server, *conn, client);
  } catch (const std::exception& failure) {
    // A throwing command ends its own connection, never the process.
    result = failure.what();
  }
  WSGATE_LOG_PEER(Info, clientAddr, "client closed {}", clientAddr);
  if (client.UseSubscribe && client.Table) client.Subscribed.LeaveTable(*client.Table);
  client.Subscribed.End(conn->WriteFailure());
  conn->Close();
  co_return result;
}

}  // namespace wsgate::redis
