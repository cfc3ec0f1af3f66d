#include "platform/fcgi/client.h"

#include "platform/address.h"
#include "platform/fcgi/answer_reader.h"
#include "platform/fcgi/record.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include <array>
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

Error ExchangeError(std::string_view operation, const std::string& address, const error_code& ec) {
  const std::string reason = ec == boost::beast::error::timeout ? std::string(kTimedOut) : ec.message();
  return Error{ErrorKind::Exchange, fmt::format("{} tcp {}: {}", operation, address, reason)};
}

// Opens the connection within `timeout` (the name lookup aside); returns the failure, if any.
asio::awaitable<std::optional<Error>> Connect(Stream& stream, const std::string& address, Timeout timeout) {
  const auto hostPort = SplitHostPort(address);
  if (!hostPort) co_return ConnectError(address, kMissingPort);

  error_code ec;
  // An address literal needs no lookup, which would go through the resolver's
  // single background thread for every message.
  if (const auto literal = LiteralEndpoint(*hostPort)) {
    stream.expires_after(timeout);
    co_await stream.async_connect(*literal, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    tcp::resolver resolver(stream.get_executor());
    // No flags: an empty host then means this machine, and names resolve also
    // where only the loopback interface is up.
    const auto endpoints = co_await resolver.async_resolve(hostPort->host, hostPort->port, tcp::resolver::flags(),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ConnectError(address, fmt::format("lookup {}: {}", hostPort->host, ec.message()));
    stream.expires_after(timeout);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == boost::beast::error::timeout) co_return ConnectError(address, kTimedOut);
  if (ec) co_return ConnectError(address, fmt::format("connect: {}", ec.message()));
  // The request's records go out in a few writes: none may wait for an ACK.
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<Bytes>> Request(std::string address, const Params& params, Bytes body, Timeout timeout) {
  auto paramRecords = EncodeParams(params);
  if (!paramRecords.ok()) co_return paramRecords.error();

  Stream stream(co_await asio::this_coro::executor);
  if (auto failure = co_await Connect(stream, address, timeout)) co_return std::move(*failure);

  // The whole request goes out in one write, as one burst the application
  // reads at once: a write per record cost a system call and a wake-up of
  // the application each.
  const std::string begin = BeginRequestRecord();
  const std::string endOfParams = EmptyRecord(kParams);
  const std::vector<StdinRecord> stdinRecords = StdinRecords(body ? std::string_view(*body) : std::string_view());
  std::vector<asio::const_buffer> request;
  request.reserve(2 + paramRecords.value().size() + 3 * stdinRecords.size());
  request.push_back(asio::buffer(begin));
  std::size_t headBytes = begin.size();
  for (const std::string& record : paramRecords.value()) {
    request.push_back(asio::buffer(record));
    headBytes += record.size();
  }
  request.push_back(asio::buffer(endOfParams));
  for (const StdinRecord& record : stdinRecords) {
    request.push_back(asio::buffer(record.header));
    request.push_back(asio::buffer(record.content));
    request.push_back(asio::buffer(kPadding.data(), record.padding));
  }
  error_code ec;
  stream.expires_after(timeout);
  const std::size_t written =
      co_await asio::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  // A write that failed after the parameters is not reported: the answer, if
  // any, tells. An application that stopped reading is waited for no longer.
  if (ec && (written < headBytes || ec == boost::beast::error::timeout)) co_return ExchangeError("write", address, ec);

  AnswerReader reader;
  std::array<char, kReadBufferBytes> buffer;
  while (reader.state() == AnswerReader::State::Reading) {
    stream.expires_after(timeout);
    const std::size_t read =
        co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (read > 0) reader.Feed(std::string_view(buffer.data(), read));
    if (reader.state() != AnswerReader::State::Reading) break;
    if (ec == asio::error::eof) {
      reader.End();
    } else if (ec) {
      co_return ExchangeError("read", address, ec);
    }
  }
  if (reader.state() == AnswerReader::State::Failed) co_return Error{ErrorKind::Exchange, reader.error()};
  co_return MakeBytes(reader.TakeBody());
}

}  // namespace wsgate::platform::fcgi
