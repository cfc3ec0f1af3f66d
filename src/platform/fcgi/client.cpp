#include "platform/fcgi/client.h"

#include "platform/address.h"
#include "platform/fcgi/answer_reader.h"
#include "platform/fcgi/connection_pool.h"
#include "platform/fcgi/record.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wsgate::platform::fcgi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Stream = boost::beast::tcp_stream;

// The answer is read through a buffer of this size.
constexpr std::size_t kReadBufferBytes = 4096;

// At most this many pieces go into one send, as Asio's own writes take.
constexpr std::size_t kMaxSendBuffers = 64;

// What a step that ran out of time reports, as Go's net package words it.
constexpr std::string_view kTimedOut = "i/o timeout";

Error ConnectError(const std::string& address, std::string_view reason) {
  return Error{ErrorKind::Connect, fmt::format("dial tcp {}: {}", address, reason)};
}

// `kind` is the step that failed: Write or Read.
Error ExchangeError(ErrorKind kind, std::string_view operation, const std::string& address, const error_code& ec) {
  const bool timedOut = ec == boost::beast::error::timeout;
  const std::string reason = timedOut ? std::string(kTimedOut) : ec.message();
  return Error{timedOut ? ErrorKind::TimedOut : kind, fmt::format("{} tcp {}: {}", operation, address, reason)};
}

error_code LastSystemError() { return error_code(errno, asio::error::get_system_category()); }

// How the connect begun on `socket` ended; nullopt while it is under way.
std::optional<error_code> ConnectOutcome(tcp::socket& socket) {
  pollfd ready{socket.native_handle(), POLLOUT, 0};
  const int polled = ::poll(&ready, 1, 0);
  if (polled == 0) return std::nullopt;
  if (polled < 0) return LastSystemError();
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return LastSystemError();
  return error_code(failure, asio::error::get_system_category());
}

// Sends what `buffers` hold, as much as the socket takes without waiting, in
// one call; 0 when it takes nothing now. The socket's own non-blocking mode
// does not matter: a kept connection moved between io contexts loses it.
std::size_t SendNow(tcp::socket& socket, const std::vector<asio::const_buffer>& buffers, error_code& ec) {
  std::array<iovec, kMaxSendBuffers> pieces;
  const std::size_t count = std::min(buffers.size(), pieces.size());
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i].iov_base = const_cast<void*>(buffers[i].data());
    pieces[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  ec.clear();
  if (sent >= 0) return static_cast<std::size_t>(sent);
  if (errno != EAGAIN && errno != EWOULDBLOCK) ec = LastSystemError();
  return 0;
}

// How a connect ended, and how many bytes of the request went out with it.
struct Connected {
  error_code ec;
  std::size_t written = 0;
};

// Connects to `endpoint` before `deadline` and sends what of `request` the
// socket takes at once; a timeout is beast's. A peer on this machine has
// answered by the time connect() returns, so the send goes in the same turn:
// an application that has just accepted the connection does not sit waiting
// for its request behind a wait for writability, and the send's outcome is
// the connect's (a failed connect fails it with its error), which spares
// asking the socket. Only a send that finds the connect under way waits.
asio::awaitable<Connected> ConnectTo(tcp::socket& socket, const tcp::endpoint& endpoint,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::vector<asio::const_buffer>& request) {
  error_code ec;
  socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return Connected{ec};
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) co_return Connected{};
  if (errno != EINPROGRESS) co_return Connected{LastSystemError()};
  const std::size_t written = SendNow(socket, request, ec);
  if (written > 0 || ec) co_return Connected{ec, written};
  // The deadline's handler may run after this frame has moved on: it reaches
  // the socket only while the wait it ends is still pending.
  struct Waiting {
    bool over = false;
    bool timedOut = false;
  };
  const auto waiting = std::make_shared<Waiting>();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([waiting, &socket](const error_code& expired) {
    if (expired || waiting->over) return;
    waiting->timedOut = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  // The send found the connect under way.
  std::optional<error_code> outcome;
  while (!outcome) {
    co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (waiting->timedOut) {
      outcome = boost::beast::error::timeout;
    } else if (ec) {
      outcome = ec;
    } else {
      outcome = ConnectOutcome(socket);
    }
  }
  waiting->over = true;
  timer.cancel();
  co_return Connected{*outcome};
}

// Opens the connection within `timeout` (the name lookup aside) and sends
// what of `request` it takes at once; returns how many bytes that was, or the failure.
asio::awaitable<Result<std::size_t>> Connect(Stream& stream, const std::string& address, Timeout timeout,
                                             const std::vector<asio::const_buffer>& request) {
  const auto hostPort = SplitHostPort(address);
  if (!hostPort) co_return ConnectError(address, kMissingPort);

  Connected connected;
  // An address literal needs no lookup, which would go through the resolver's
  // single background thread for every message.
  if (const auto literal = LiteralEndpoint(*hostPort)) {
    connected = co_await ConnectTo(stream.socket(), *literal, std::chrono::steady_clock::now() + timeout, request);
  } else {
    tcp::resolver resolver(stream.get_executor());
    // No flags: an empty host then means this machine, and names resolve also
    // where only the loopback interface is up.
    error_code ec;
    const auto endpoints = co_await resolver.async_resolve(hostPort->host, hostPort->port, tcp::resolver::flags(),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ConnectError(address, fmt::format("lookup {}: {}", hostPort->host, ec.message()));
    // Each address in turn, as long as time is left; the last failure tells.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    connected.ec = asio::error::not_found;
    for (const auto& entry : endpoints) {
      connected = co_await ConnectTo(stream.socket(), entry.endpoint(), deadline, request);
      if (!connected.ec || connected.ec == boost::beast::error::timeout) break;
    }
  }
  if (connected.ec == boost::beast::error::timeout) co_return ConnectError(address, kTimedOut);
  if (connected.ec) co_return ConnectError(address, fmt::format("connect: {}", connected.ec.message()));
  co_return connected.written;
}

// The request's records, encoded once and gathered into one write: a write
// per record cost a system call and a wake-up of the application each.
// `buffers` point into the other members, so it is neither copied nor moved.
struct EncodedRequest {
  EncodedRequest(std::vector<std::string> params, std::string_view body, bool keepConnection)
      : begin(BeginRequestRecord(keepConnection)), paramRecords(std::move(params)), stdinRecords(StdinRecords(body)) {
    buffers.reserve(2 + paramRecords.size() + 3 * stdinRecords.size());
    buffers.push_back(asio::buffer(begin));
    headBytes = begin.size();
    for (const std::string& record : paramRecords) {
      buffers.push_back(asio::buffer(record));
      headBytes += record.size();
    }
    buffers.push_back(asio::buffer(endOfParams));
    for (const StdinRecord& record : stdinRecords) {
      buffers.push_back(asio::buffer(record.header));
      buffers.push_back(asio::buffer(record.content));
      buffers.push_back(asio::buffer(kPadding.data(), record.padding));
    }
    totalBytes = asio::buffer_size(buffers);
  }
  EncodedRequest(const EncodedRequest&) = delete;
  EncodedRequest& operator=(const EncodedRequest&) = delete;

  const std::string begin;
  const std::vector<std::string> paramRecords;
  const std::string endOfParams = EmptyRecord(kParams);
  const std::vector<StdinRecord> stdinRecords;
  std::vector<asio::const_buffer> buffers;
  std::size_t headBytes = 0;  // BEGIN_REQUEST and the parameters
  std::size_t totalBytes = 0;
};

// How one exchange on one connection went.
struct Exchanged {
  Result<Bytes> answer;
  // The connection is at a record boundary with nothing pending: another
  // request may use it.
  bool reusable = false;
  // The application had closed the connection before this request reached it:
  // the write failed, or the connection ended before the answer's first byte.
  bool closedBeforeAnswer = false;
};

// What a connection the application closed reports on write or read.
bool IsClosedByPeer(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected;
}

// Sends the request, of which the connect sent `sent` bytes, and reads its
// answer, each step within `timeout`. What the socket takes at once goes out
// without waiting: only the rest waits for writability, under the deadline.
asio::awaitable<Exchanged> Exchange(Stream& stream, const std::string& address, const EncodedRequest& request,
                                    std::size_t sent, Timeout timeout, ErrorOutput& errorOutput,
                                    CgiHeaders* headers) {
  error_code ec;
  std::size_t written = sent > 0 ? sent : SendNow(stream.socket(), request.buffers, ec);
  if (!ec && written < request.totalBytes) {
    // The rest goes out in more writes: none may wait for an ACK.
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    boost::beast::buffers_suffix<std::vector<asio::const_buffer>> rest(request.buffers);
    rest.consume(written);
    stream.expires_after(timeout);
    written += co_await asio::async_write(stream, rest, asio::redirect_error(asio::use_awaitable, ec));
  }
  // A write that failed after the parameters is not reported: the answer, if
  // any, tells. An application that stopped reading is waited for no longer.
  if (ec && (written < request.headBytes || ec == boost::beast::error::timeout)) {
    co_return Exchanged{ExchangeError(ErrorKind::Write, "write", address, ec), false, IsClosedByPeer(ec)};
  }
  const bool writtenWhole = !ec;

  AnswerReader reader(errorOutput, headers);
  std::array<char, kReadBufferBytes> buffer;
  std::size_t readBytes = 0;
  while (reader.state() == AnswerReader::State::Reading) {
    stream.expires_after(timeout);
    const std::size_t read =
        co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    readBytes += read;
    if (read > 0) reader.Feed(std::string_view(buffer.data(), read));
    if (reader.state() != AnswerReader::State::Reading) break;
    const bool closedBeforeAnswer = readBytes == 0 && IsClosedByPeer(ec);
    if (ec == asio::error::eof) {
      reader.End();
    } else if (ec) {
      co_return Exchanged{ExchangeError(ErrorKind::Read, "read", address, ec), false, closedBeforeAnswer};
    }
  }
  if (reader.state() == AnswerReader::State::Failed) {
    co_return Exchanged{Error{ErrorKind::Answer, reader.error()}, false, readBytes == 0};
  }
  bool reusable = writtenWhole && !ec && reader.endedByRecord() && !reader.bytesAfterEnd() &&
                  reader.endRecordLeft() <= buffer.size();
  if (reusable && reader.endRecordLeft() > 0) {
    stream.expires_after(timeout);
    co_await asio::async_read(stream, asio::buffer(buffer.data(), reader.endRecordLeft()),
                              asio::redirect_error(asio::use_awaitable, ec));
    reusable = !ec;
  }
  co_return Exchanged{MakeBytes(reader.TakeBody()), reusable, readBytes == 0};
}

// Whether an idle connection is still open and quiet: the application may have
// closed it since its last answer.
bool StillOpen(tcp::socket& socket) {
  char byte = 0;
  const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The connection moved onto the io context of `executor`, where the request
// runs, so that its reads, writes and deadline run there too; nullopt when it
// cannot be moved. Within one context it stays as it is: each context runs
// on one thread, so its deadline's handler cannot run beside the request.
std::optional<tcp::socket> Rebind(tcp::socket socket, const asio::any_io_executor& executor) {
  if (&asio::query(socket.get_executor(), asio::execution::context) ==
      &asio::query(executor, asio::execution::context)) {
    return socket;
  }
  error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const tcp::socket::native_handle_type descriptor = socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(executor);
  moved.assign(protocol, descriptor, ec);
  if (ec) {
    ::close(descriptor);
    return std::nullopt;
  }
  return moved;
}

bool Cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

asio::awaitable<Result<Bytes>> Request(std::string address, const Params& params, Bytes body, Timeout timeout,
                                       ErrorOutput& errorOutput, CgiHeaders* headers) {
  auto paramRecords = EncodeParams(params);
  if (!paramRecords.ok()) co_return paramRecords.error();

  const EncodedRequest request(std::move(paramRecords.value()), body ? std::string_view(*body) : std::string_view(),
                               false);
  Stream stream(co_await asio::this_coro::executor);
  auto sent = co_await Connect(stream, address, timeout, request.buffers);
  if (!sent.ok()) co_return sent.error();
  co_return (co_await Exchange(stream, address, request, sent.value(), timeout, errorOutput, headers)).answer;
}

asio::awaitable<Result<Bytes>> PooledRequest(ConnectionPool& pool, std::string address, const Params& params,
                                             Bytes body, Timeout timeout, ErrorOutput& errorOutput,
                                             CgiHeaders* headers) {
  auto paramRecords = EncodeParams(params);
  if (!paramRecords.ok()) co_return paramRecords.error();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Read through this_coro, which never throws: awaiting a coroutine once
  // cancelled would, when the caller's task throws on cancellation.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;

  // Waiting for a free place is part of the connect step and shares its limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<PoolSlot> slot = co_await pool.Take(deadline);
  if (Cancelled(cancellation)) {
    co_return ConnectError(address, fmt::format("connect: {}", error_code(asio::error::operation_aborted).message()));
  }
  if (!slot) co_return ConnectError(address, kTimedOut);
  std::optional<tcp::socket> idle = slot->TakeIdle();
  if (idle && StillOpen(*idle)) {
    idle = Rebind(std::move(*idle), executor);
  } else {
    idle.reset();
  }
  const bool reused = idle.has_value();
  const EncodedRequest request(std::move(paramRecords.value()), body ? std::string_view(*body) : std::string_view(),
                               true);
  Stream stream = reused ? Stream(std::move(*idle)) : Stream(executor);
  std::size_t sent = 0;
  if (!reused) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Timeout::zero()) co_return ConnectError(address, kTimedOut);
    auto connected = co_await Connect(stream, address, left, request.buffers);
    if (!connected.ok()) co_return connected.error();
    sent = connected.value();
  }

  Exchanged exchanged = co_await Exchange(stream, address, request, sent, timeout, errorOutput, headers);
  // The application closed the kept connection before this request reached
  // it: nothing of it was done, so it goes once more, on a new connection.
  if (reused && exchanged.closedBeforeAnswer && !Cancelled(cancellation)) {
    stream.close();
    auto connected = co_await Connect(stream, address, timeout, request.buffers);
    if (!connected.ok()) co_return connected.error();
    exchanged = co_await Exchange(stream, address, request, connected.value(), timeout, errorOutput, headers);
  }
  if (exchanged.reusable) slot->PutBack(stream.release_socket());
  co_return std::move(exchanged.answer);
}

}  // namespace wsgate::platform::fcgi
