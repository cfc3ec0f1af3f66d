#include "redis/connection.h"

#include "platform/logger.h"
#include "redis/channel_writer.h"
#include "redis/handler.h"
#include "redis/parse.h"
#include "redis/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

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

asio::awaitable<void> StrandLock::Lock() {
  bool taken = false;
  {
    std::lock_guard lock(guard_);
    if (!held_) held_ = taken = true;
  }
  if (taken) co_return;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  waiters_.push_back(timer);
  boost::system::error_code handedOver;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, handedOver));
}

void StrandLock::Unlock() {
  if (waiters_.empty()) {
    std::lock_guard lock(guard_);
    held_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->cancel();
}

Connection::Connection(Socket socket)
    : id_(nextConnectionId.fetch_add(1, std::memory_order_relaxed)),
      ended_(std::make_shared<EndSignal>()),
      socket_(std::move(socket)) {
  // TryWriteNow must never block; asynchronous operations do not mind.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<ReadOutcome> Connection::ReadMore() {
  std::span<char> space = reader_.Space();
  // g++ 12 mishandles structured bindings of co_await results: unpack by hand.
  auto outcome = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(outcome);
  std::size_t n = std::get<1>(outcome);
  reader_.Commit(n);
  if (!ec) co_return ReadOutcome{true, false, {}};
  if (ec == asio::error::eof) co_return ReadOutcome{false, true, "EOF"};
  co_return ReadOutcome{false, false, ec.message()};
}

asio::awaitable<WriteResult> Connection::WriteLocked(std::string_view bytes) {
  co_await writeLock_.Lock();
  // A stream whose write failed is broken. Another write would wait for a
  // readiness event that the failure has already used up, for ever.
  if (writeError_) {
    writeLock_.Unlock();
    co_return WriteResult{0, writeError_.message()};
  }
  co_return co_await writeHeld(bytes);
}

// Writes `bytes` whole while the write lock is held, then releases it.
asio::awaitable<WriteResult> Connection::writeHeld(std::string_view bytes) {
  auto outcome = co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(outcome);
  std::size_t n = std::get<1>(outcome);
  if (ec) writeError_ = ec;
  writeLock_.Unlock();
  WriteResult result{static_cast<std::int64_t>(n), {}};
  if (ec) result.error = ec.message();
  co_return result;
}

WriteNow Connection::TryWriteNow(const platform::Bytes& bytes) {
  // While writeMutex_ is held no strand writer can take the lock, and
  // writeError_ changes only under it.
  std::lock_guard lock(writeMutex_);
  if (!socket_.is_open() || writeLock_.IsHeld() || writeError_) return WriteNow::Refused;
  boost::system::error_code ec;
  const std::size_t sent = socket_.write_some(asio::buffer(*bytes), ec);
  if (ec || sent == 0) return WriteNow::Refused;
  if (sent == bytes->size()) return WriteNow::Done;
  writeLock_.Take();
  startedFrame_ = bytes;
  startedSent_ = sent;
  return WriteNow::Started;
}

asio::awaitable<WriteResult> Connection::FinishStartedWrite() {
  const platform::Bytes frame = std::move(startedFrame_);
  co_return co_await writeHeld(std::string_view(*frame).substr(startedSent_));
}

asio::awaitable<Error> Connection::Flush() {
  if (pending_.empty()) co_return Error{};
  WriteResult written = co_await WriteLocked(pending_);
  pending_.clear();
  if (pending_.capacity() > kKeepCapacity) std::string().swap(pending_);
  co_return written.error;
}

void Connection::Close() {
  // Never while TryWriteNow writes: the descriptor could be reused meanwhile.
  std::lock_guard lock(writeMutex_);
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Connection::StopWhenIdle() {
  stopRequested_ = true;
  if (idle_) Close();
}

namespace {

// The request loop proper; the caller does the clean-up.
asio::awaitable<Error> serve(const Server& server, Connection& conn, const std::shared_ptr<Connection>& shared,
                             Client& client) {
  RequestParser parser(server.MaxRequestBytes());
  Request request;
  for (;;) {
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
      client.Subscribed.Start(shared, *outcome.stream);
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
    result = co_await serve(server, *conn, conn, client);
  } catch (const std::exception& failure) {
    // A throwing command ends its own connection, never the process.
    result = failure.what();
  }
  WSGATE_LOG("client closed {}", clientAddr);
  if (client.UseSubscribe && client.Handler) client.Handler->ClearSubscribe(conn->Id());
  conn->Ended().Close();
  conn->Close();
  // The writers end with the signal; the connection is done when they are.
  co_await client.Subscribed.WaitEnded();
  co_return result;
}

}  // namespace wsgate::redis
