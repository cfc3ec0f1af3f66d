#pragma once
// An in-process gateway HTTP server on a loopback port, and a raw blocking
// client socket for exact-byte exchanges with it.
#include "platform/http/server.h"
#include "proxy/config/config.h"
#include "proxy/gateway/gateway.h"
#include "proxy/websocket/endpoints.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace wsgate::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Member order matters: io is built first and destroyed last, and gateway_ must precede registry,
// which is bound from it.
class GatewayServer {
 public:
  explicit GatewayServer(proxy::ClientSettings settings = {}, std::vector<std::string> origins = {"*"},
                         platform::http::ServerSettings httpSettings = {}, int threads = 4,
                         proxy::Settings extra = {})
      : gateway_(configWith(std::move(origins), extra), settings),
        registry(gateway_.registry()),
        work_(asio::make_work_guard(io)) {
    // Port 0 lets the system pick a free port, so tests do not collide; port() reports the one
    // chosen.
    server = proxy::NewWebSocket(io.get_executor(), "127.0.0.1:0", registry, httpSettings);
    // Listening finishes before the constructor returns, so a client can connect at once, even if
    // Serve has not started accepting yet.
    auto error = server->Listen();
    EXPECT_FALSE(error) << *error;
    asio::co_spawn(io, server->Serve(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }

  // Dropping the work guard and stopping io makes each run() return, with handlers still queued
  // left unrun. The threads must be joined before the members they use are destroyed.
  ~GatewayServer() {
    server->Shutdown();
    work_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
  }

  unsigned short port() const { return server->LocalEndpoint().port(); }

  // Runs an awaitable on the server's io_context and waits for it.
  void Await(std::function<asio::awaitable<void>()> task) {
    // Blocks until the coroutine ends and rethrows its exception. The task parameter stays alive
    // meanwhile, which keeps a lambda's captures valid. Do not call it from a thread running io,
    // which would be blocked waiting for its own work.
    asio::co_spawn(io, task(), asio::use_future).get();
  }

  // Polls until `condition` holds, at most `limit`.
  static bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last check catches a condition that came true during the final sleep.
    return condition();
  }

  asio::io_context io;

 private:
  static proxy::ProxyConfig configWith(std::vector<std::string> origins, proxy::Settings extra) {
    proxy::ProxyConfig config;
    config.Origins = std::move(origins);
    config.Extra = extra;
    return config;
  }

  proxy::Gateway gateway_;

 public:
  proxy::RequestClients& registry;
  std::shared_ptr<platform::http::Server> server;

 private:
  // Keeps run() from returning while no handler is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A blocking client socket; reads give up after a few seconds instead of hanging a test.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval timeout{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // Writes the whole string or throws.
  void Send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // The response head, through the empty line.
  std::string ReadHead() {
    boost::system::error_code ec;
    // The read may take in more than the head; n counts only up to and including the empty line,
    // and the rest stays buffered for the next call.
    std::size_t n = asio::read_until(socket_, buffer_, "\r\n\r\n", ec);
    // A failed read yields an empty string, so the caller's comparison fails.
    if (ec) return {};
    std::string head(static_cast<const char*>(buffer_.data().data()), n);
    buffer_.consume(n);
    return head;
  }

  // Everything until the peer closes.
  std::string ReadToEnd() {
    boost::system::error_code ec;
    // With transfer_all the read stops only on an error, and end of file is the expected one, so
    // ec is not examined.
    asio::read(socket_, buffer_, asio::transfer_all(), ec);
    std::string rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    return rest;
  }

  std::string ReadExactly(std::size_t size) {
    boost::system::error_code ec;
    // Only the shortfall is read: with 4 bytes buffered and 10 wanted, it asks for 6. If the read
    // fails, the result is shorter than requested.
    if (buffer_.size() < size) asio::read(socket_, buffer_, asio::transfer_exactly(size - buffer_.size()), ec);
    std::string bytes(static_cast<const char*>(buffer_.data().data()), std::min(size, buffer_.size()));
    buffer_.consume(bytes.size());
    return bytes;
  }

  // The address and port of this end of the connection, in host:port form.
  std::string LocalAddress() const {
    auto endpoint = socket_.local_endpoint();
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }

  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf buffer_;
};

inline constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Extra headers must each end in CRLF, because the empty line that ends the request is appended
// directly after them.
inline std::string UpgradeRequest(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
         kSampleKey + "\r\n" + extraHeaders + "\r\n";
}

// The accept value is derived from kSampleKey, so the two constants must change together.
inline constexpr const char* kSampleResponse =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A frame as a client sends it: masked with a fixed key unless told otherwise.
struct FrameSpec {
  std::uint8_t opcode;
  std::string payload;
  bool fin = true;
  std::uint8_t reserved = 0;  // the bits 0x70 of the first byte
  bool masked = true;
  int lengthForm = 0;  // 0: shortest, 126 or 127: that extended length
};

// Nothing is validated, which is what lets tests build frames that break the protocol.
inline std::string ClientFrame(const FrameSpec& shape) {
  std::string frame;
  // A final text frame starts with 0x81, an unfinished one with 0x01, and reserved 0x40 turns 0x81
  // into 0xC1.
  frame += static_cast<char>((shape.fin ? 0x80 : 0) | shape.reserved | shape.opcode);
  const std::uint64_t length = shape.payload.size();
  const char maskBit = shape.masked ? static_cast<char>(0x80) : 0;
  int form = shape.lengthForm;
  // Without a forced form, 125 bytes fit the short form, 300 take the 16-bit form and 70000 the
  // 64-bit one.
  if (form == 0) form = length < 126 ? 0 : length <= 0xFFFF ? 126 : 127;
  if (form == 0) {
    frame += static_cast<char>(maskBit | static_cast<char>(length));
  } else if (form == 126) {
    frame += static_cast<char>(maskBit | 126);
    // Network byte order: 300 is sent as 01 2C. A forced 126 form can only express lengths up to
    // 65535.
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xFF);
  } else {
    frame += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (shape.masked) frame.append(key, 4);
  // The four key bytes repeat over the payload: H, 0x48, with key byte 0x12 is sent as 0x5A.
  for (std::size_t i = 0; i < shape.payload.size(); ++i)
    frame += shape.masked ? static_cast<char>(shape.payload[i] ^ key[i % 4]) : shape.payload[i];
  return frame;
}

// A frame as the server sends it: final, unmasked, short length.
inline std::string ServerFrame(std::uint8_t opcode, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  // The payload must stay within 125 bytes, since 126 and 127 in this byte announce an extended
  // length.
  frame += static_cast<char>(payload.size());
  return frame + payload;
}

// The status goes first, high byte first, so 1000 becomes 03 E8; the reason follows without a
// terminator.
inline std::string CloseBody(std::uint16_t code, const std::string& reason = "") {
  std::string body;
  body += static_cast<char>(code >> 8);
  body += static_cast<char>(code & 0xFF);
  return body + reason;
}

}  // namespace wsgate::testing
