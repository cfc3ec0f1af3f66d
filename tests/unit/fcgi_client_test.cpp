#include "platform/fcgi/client.h"
#include "fcgi_test_records.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wsgate::platform::fcgi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::string_literals;

struct ReceivedRecord {
  int version;
  int type;
  int requestId;
  std::size_t padding;
  std::string content;
};

// Decodes the name-value pairs of PARAMS content.
std::vector<std::pair<std::string, std::string>> DecodePairs(std::string_view content) {
  const auto length = [&]() -> std::size_t {
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(content[i])); };
    if (const std::size_t first = byte(0); first < 128) {
      content.remove_prefix(1);
      return first;
    }
    const std::size_t value = (byte(0) & 0x7F) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    content.remove_prefix(4);
    return value;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!content.empty()) {
    const std::size_t nameLength = length();
    const std::size_t valueLength = length();
    pairs.emplace_back(std::string(content.substr(0, nameLength)), std::string(content.substr(nameLength, valueLength)));
    content.remove_prefix(nameLength + valueLength);
  }
  return pairs;
}

// A tiny responder on a loopback port: takes one connection, reads records up
// to the empty STDIN record and writes `answer` (or the other way round), then
// closes.
class Responder {
 public:
  enum class Order { RequestFirst, AnswerFirst };

  Responder(asio::io_context& io, std::string answer, Order order = Order::RequestFirst,
            const char* host = "127.0.0.1")
      : acceptor_(io, tcp::endpoint(asio::ip::make_address(host), 0)), answer_(std::move(answer)), order_(order) {
    asio::co_spawn(io, serve(), asio::detached);
  }

  std::string address() const {
    const tcp::endpoint local = acceptor_.local_endpoint();
    const std::string host = local.address().to_string();
    return (local.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(local.port());
  }
  const std::vector<ReceivedRecord>& records() const { return records_; }

 private:
  asio::awaitable<void> serve() {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    boost::system::error_code ec;
    if (order_ == Order::AnswerFirst) {
      co_await asio::async_write(socket, asio::buffer(answer_), asio::redirect_error(asio::use_awaitable, ec));
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    co_await readRequest(socket);
    if (order_ == Order::RequestFirst) {
      co_await asio::async_write(socket, asio::buffer(answer_), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> readRequest(tcp::socket& socket) {
    boost::system::error_code ec;
    for (;;) {
      std::array<unsigned char, 8> header;
      co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      ReceivedRecord record{header[0], header[1], header[2] << 8 | header[3], header[6], {}};
      record.content.resize(header[4] << 8 | header[5]);
      std::string padding(record.padding, '\0');
      co_await asio::async_read(socket, asio::buffer(record.content), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        co_await asio::async_read(socket, asio::buffer(padding), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) break;
      records_.push_back(record);
      if (record.type == 5 && record.content.empty()) break;
    }
  }

  tcp::acceptor acceptor_;
  std::string answer_;
  Order order_;
  std::vector<ReceivedRecord> records_;
};

std::optional<Result<Bytes>> RunRequest(asio::io_context& io, std::string address, const Params& params,
                                        Bytes body, Timeout timeout = std::chrono::seconds(10)) {
  std::optional<Result<Bytes>> result;
  ErrorOutput errorOutput;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result.emplace(co_await Request(address, params, body, timeout, errorOutput)); },
      asio::detached);
  io.run();
  return result;
}

TEST(FcgiClientTest, SendsRequestAndReturnsBody) {
  asio::io_context io;
  Responder responder(io, AnswerRecord(kStdout, "Content-Type: text/plain\r\n\r\nhel") + AnswerRecord(kStdout, "lo") +
                              EndRequestRecord());
  const Params params{{"SCRIPT_FILENAME", "/srv/app.php"}, {"CONTENT_LENGTH", "70000"}, {"V", std::string(300, 'v')}};
  std::string message(70000, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  const auto result = RunRequest(io, responder.address(), params, MakeBytes(message));

  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error().text;
  EXPECT_EQ(*result->value(), "hello");

  const auto& records = responder.records();
  ASSERT_EQ(records.size(), 6u);
  for (const auto& record : records) {
    EXPECT_EQ(record.version, 1);
    EXPECT_EQ(record.requestId, 1);
    EXPECT_EQ((record.content.size() + record.padding) % 8, 0u);
  }
  EXPECT_EQ(records[0].type, 1);
  EXPECT_EQ(records[0].content, "\0\x01\0\0\0\0\0\0"s);
  EXPECT_EQ(records[1].type, 4);
  EXPECT_EQ(DecodePairs(records[1].content),
            (std::vector<std::pair<std::string, std::string>>{
                {"SCRIPT_FILENAME", "/srv/app.php"}, {"CONTENT_LENGTH", "70000"}, {"V", std::string(300, 'v')}}));
  EXPECT_EQ(records[2].type, 4);
  EXPECT_TRUE(records[2].content.empty());
  EXPECT_EQ(records[3].type, 5);
  EXPECT_EQ(records[3].content.size(), 65500u);
  EXPECT_EQ(records[4].type, 5);
  EXPECT_EQ(records[4].content.size(), 4500u);
  EXPECT_EQ(records[3].content + records[4].content, message);
  EXPECT_EQ(records[5].type, 5);
  EXPECT_TRUE(records[5].content.empty());
}

TEST(FcgiClientTest, BodyOfManyRecordsArrivesWholeAndInOrder) {
  // More records than one send takes, and more bytes than the socket buffers
  // hold: the request goes out in many writes, each going on where the last stopped.
  asio::io_context io;
  Responder responder(io, AnswerRecord(kStdout, "A: b\r\n\r\nok") + EndRequestRecord());
  std::string message(8 << 20, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 131 + i / 65500);
  const auto result = RunRequest(io, responder.address(), {{"A", "b"}}, MakeBytes(message));

  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error().text;
  EXPECT_EQ(*result->value(), "ok");
  std::string received;
  for (const auto& record : responder.records()) {
    if (record.type == 5) received += record.content;
  }
  EXPECT_EQ(received.size(), message.size());
  EXPECT_TRUE(received == message);
}

TEST(FcgiClientTest, EmptyMessageSendsOnlyTheEmptyStdinRecord) {
  asio::io_context io;
  Responder responder(io, AnswerRecord(kStdout, "A: b\n\n"));  // closes without END_REQUEST
  const auto result = RunRequest(io, responder.address(), {{"CONTENT_LENGTH", "0"}}, MakeBytes(""));
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error().text;
  EXPECT_EQ(*result->value(), "");
  ASSERT_EQ(responder.records().size(), 4u);
  EXPECT_EQ(responder.records()[3].type, 5);
  EXPECT_TRUE(responder.records()[3].content.empty());
}

TEST(FcgiClientTest, ApplicationClosingWithoutAnswerFails) {
  asio::io_context io;
  Responder responder(io, "");
  const auto result = RunRequest(io, responder.address(), {{"A", "b"}}, MakeBytes("hi"));
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, ErrorKind::Answer);
  EXPECT_EQ(result->error().text, "fcgi: answer ended before the end of its header block");
}

TEST(FcgiClientTest, AnswerWrittenBeforeTheRequestIsReadCounts) {
  // The application answers before it reads the request: the answer waits in
  // the socket until the client has written everything.
  asio::io_context io;
  Responder responder(io, AnswerRecord(kStdout, "A: b\r\n\r\nearly"), Responder::Order::AnswerFirst);
  const auto result = RunRequest(io, responder.address(), {{"A", "b"}}, MakeBytes(std::string(1 << 20, 'x')));
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error().text;
  EXPECT_EQ(*result->value(), "early");
}

TEST(FcgiClientTest, ConnectsToBracketedIpv6Address) {
  asio::io_context io;
  std::optional<Responder> responder;
  try {
    responder.emplace(io, AnswerRecord(kStdout, "A: b\r\n\r\nsix"), Responder::Order::RequestFirst, "::1");
  } catch (const boost::system::system_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(responder->address().front(), '[');
  const auto result = RunRequest(io, responder->address(), {{"A", "b"}}, MakeBytes("hi"));
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error().text;
  EXPECT_EQ(*result->value(), "six");
}

TEST(FcgiClientTest, ConnectsThroughNameLookup) {
  asio::io_context io;
  Responder responder(io, AnswerRecord(kStdout, "A: b\r\n\r\nnamed"));
  const std::string address = responder.address();
  const auto result = RunRequest(io, "localhost" + address.substr(address.rfind(':')), {{"A", "b"}}, MakeBytes("hi"));
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error().text;
  EXPECT_EQ(*result->value(), "named");
}

TEST(FcgiClientTest, ConnectionRefusedIsAConnectError) {
  asio::io_context io;
  // Bound but not listening: a connection attempt is refused.
  tcp::socket bound(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(bound.local_endpoint().port());
  const auto result = RunRequest(io, address, {{"A", "b"}}, MakeBytes("hi"));
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, ErrorKind::Connect);
  EXPECT_EQ(result->error().text, "dial tcp " + address + ": connect: Connection refused");
}

TEST(FcgiClientTest, ConnectThatDoesNotEndInTimeIsATimeout) {
  asio::io_context io;
  // A listener whose accept queue is full drops further handshakes, so the
  // connect stays under way.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
  listener.listen(0);
  tcp::socket queued(io);
  queued.connect(listener.local_endpoint());
  const std::string address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  const auto result = RunRequest(io, address, {{"A", "b"}}, MakeBytes("hi"), std::chrono::milliseconds(300));
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, ErrorKind::Connect);
  EXPECT_EQ(result->error().text, "dial tcp " + address + ": i/o timeout");
}

TEST(FcgiClientTest, AddressWithoutPortIsAConnectError) {
  asio::io_context io;
  const auto result = RunRequest(io, "127.0.0.1", {{"A", "b"}}, MakeBytes("hi"));
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, ErrorKind::Connect);
  EXPECT_EQ(result->error().text, "dial tcp 127.0.0.1: missing port in address");
}

TEST(FcgiClientTest, OverlongParameterNameFailsBeforeConnecting) {
  asio::io_context io;
  tcp::socket bound(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(bound.local_endpoint().port());
  const auto result = RunRequest(io, address, {{std::string(70000, 'N'), "v"}}, MakeBytes("hi"));
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, ErrorKind::Params);
  EXPECT_EQ(result->error().text, "fcgi: parameter name longer than 65492 bytes");
}

}  // namespace
}  // namespace wsgate::platform::fcgi
