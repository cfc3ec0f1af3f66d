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
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Connects to `endpoint` before `deadline`; a timeout is beast's. A peer on
// this machine has answered by the time connect() returns: the connection is
// taken up at once and the request written in the same turn, so that an
// application that has just accepted the connection does not sit waiting
// for its request behind a wait for writability.
asio::awaitable<error_code> ConnectTo(tcp::socket& socket, const tcp::endpoint& endpoint,
                                      std::chrono::steady_clock::time_point deadline) {
  error_code ec;
  socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) co_return error_code();
  if (errno != EINPROGRESS) co_return LastSystemError();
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
  std::optional<error_code> outcome = ConnectOutcome(socket);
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
  co_return *outcome;
}

// Opens the connection within `timeout` (the name lookup aside); returns the failure, if any.
asio::awaitable<std::optional<Error>> Connect(Stream& stream, const std::string& address, Timeout timeout) {
  const auto hostPort = SplitHostPort(address);
  if (!hostPort) co_return ConnectError(address, kMissingPort);

  error_code ec;
  // An address literal needs no lookup, which would go through the resolver's
  // single background thread for every message.
  if (const auto literal = LiteralEndpoint(*hostPort)) {
    ec = co_await ConnectTo(stream.socket(), *literal, std::chrono::steady_clock::now() + timeout);
  } else {
    tcp::resolver resolver(stream.get_executor());
    // No flags: an empty host then means this machine, and names resolve also
    // where only the loopback interface is up.
    const auto endpoints = co_await resolver.async_resolve(hostPort->host, hostPort->port, tcp::resolver::flags(),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ConnectError(address, fmt::format("lookup {}: {}", hostPort->host, ec.message()));
    // Each address in turn, as long as time is left; the last failure tells.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ec = asio::error::not_found;
    for (const auto& entry : endpoints) {
      ec = co_await ConnectTo(stream.socket(), entry.endpoint(), deadline);
      if (!ec || ec == boost::beast::error::timeout) break;
    }
  }
  if (ec == boost::beast::error::timeout) co_return ConnectError(address, kTimedOut);
  if (ec) co_return ConnectError(address, fmt::format("connect: {}", ec.message()));
  // The request's records go out in a few writes: none may wait for an ACK.
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return std::nullopt;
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
  }
  EncodedRequest(const EncodedRequest&) = delete;
  EncodedRequest& operator=(const EncodedRequest&) = delete;

  const std::string begin;
  const std::vector<std::string> paramRecords;
  const std::string endOfParams = EmptyRecord(kParams);
  const std::vector<StdinRecord> stdinRecords;
  std::vector<asio::const_buffer> buffers;
  std::size_t headBytes = 0;  // BEGIN_REQUEST and the parameters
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

// Sends the request and reads its answer, each step within `timeout`.
asio::awaitable<Exchanged> Exchange(Stream& stream, const std::string& address, const EncodedRequest& request,
                                    Timeout timeout, ErrorOutput& errorOutput, CgiHeaders* headers) {
  error_code ec;
  stream.expires_after(timeout);
  const std::size_t written =
      co_await asio::async_write(stream, request.buffers, asio::redirect_error(asio::use_awaitable, ec));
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

  Stream stream(co_await asio::this_coro::executor);
  if (auto failure = co_await Connect(stream, address, timeout)) co_return std::move(*failure);
  const EncodedRequest request(std::move(paramRecords.value()), body ? std::string_view(*body) : std::string_view(),
                               false);
  co_return (co_await Exchange(stream, address, request, timeout, errorOutput, headers)).answer;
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
  Stream stream = reused ? Stream(std::move(*idle)) : Stream(executor);
  if (!reused) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Timeout::zero()) co_return ConnectError(address, kTimedOut);
    if (auto failure = co_await Connect(stream, address, left)) co_return std::move(*failure);
  }

  const EncodedRequest request(std::move(paramRecords.value()), body ? std::string_view(*body) : std::string_view(),
                               true);
  Exchanged exchanged = co_await Exchange(stream, address, request, timeout, errorOutput, headers);
  // The application closed the kept connection before this request reached
  // it: nothing of it was done, so it goes once more, on a new connection.
  if (reused && exchanged.closedBeforeAnswer && !Cancelled(cancellation)) {
    stream.close();
    if (auto failure = co_await Connect(stream, address, timeout)) co_return std::move(*failure);
    exchanged = co_await Exchange(stream, address, request, timeout, errorOutput, headers);
  }
  if (exchanged.reusable) slot->PutBack(stream.release_socket());
  co_return std::move(exchanged.answer);
}

}  // namespace wsgate::platform::fcgi
