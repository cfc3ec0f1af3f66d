// The gateway's WebSocket endpoint fed arbitrary bytes by a peer after a
// valid opening handshake, over loopback: the server runs in this process on
// io threads of its own, as in the service. After the bytes the peer ends its
// side; the server must then end the connection, remove the client, and have
// written only well-formed frames.
#include "fuzz_check.h"
#include "platform/http/server.h"
#include "platform/logger.h"
#include "platform/websocket/upgrade.h"
#include "proxy/client/registry.h"
#include "proxy/config/config.h"
#include "proxy/websocket/endpoints.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace wsgate;
using fuzz::Fail;
using fuzz::Require;

// Longer than any wait the server itself has for a peer that ended its side.
constexpr int kPeerTimeoutSeconds = 10;
constexpr auto kRemovalTimeout = std::chrono::seconds(10);
constexpr int kIoThreads = 2;
// Source addresses 127.0.0.2 and up, taken in turn.
constexpr std::uint32_t kSourceAddresses = 250;

// The example key of RFC 6455 and its accept value.
constexpr std::string_view kHandshake =
    "GET /proxy?room=fuzz&x=%41 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://fuzz.test\r\n\r\n";
constexpr std::string_view kAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

struct Gateway {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  proxy::RequestClients registry;
  std::shared_ptr<platform::http::Server> server;
  std::vector<std::thread> threads;
  in_port_t port = 0;
};

Gateway* gateway = nullptr;  // lives until exit

void StopGateway() {
  gateway->server->Shutdown();
  gateway->work.reset();
  gateway->context.stop();
  for (auto& thread : gateway->threads) thread.join();
}

int Connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Require(fd >= 0, "socket failed");
  // The peer ends first, so each connection leaves a TIME_WAIT behind; a new
  // loopback source address every time keeps the ports from running out.
  static std::uint32_t source = 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + source++ % kSourceAddresses);
  const int noPort = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
  Require(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0, "bind to a loopback address failed");
  const timeval timeout{kPeerTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(gateway->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // libFuzzer's timer signal may interrupt the call; the connection then
    // goes on being made.
    int error = errno;
    if (error == EINTR) {
      pollfd writable{fd, POLLOUT, 0};
      while (::poll(&writable, 1, kPeerTimeoutSeconds * 1000) < 0 && errno == EINTR) {
      }
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    if (error != 0) Fail("cannot connect to the gateway (" + std::string(std::strerror(error)) + ")");
  }
  return fd;
}

// Sends all of `bytes` unless the server has already closed its side.
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return;
    Require(n > 0, "gateway stopped reading");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the end of the stream; false when the server reset it.
bool ReceiveAll(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno == ECONNRESET) {
      return false;
    } else if (errno != EINTR) {
      Fail("gateway did not end the connection (" + std::string(std::strerror(errno)) + ")");
    }
  }
}

std::string ReceiveResponseHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) {
      Fail("no complete handshake response (" + std::string(n == 0 ? "end of stream" : std::strerror(errno)) +
           ") after [" + head + "]");
    }
    head += c;
  }
  return head;
}

// The server's frames: final, unmasked, no reserved bits, shortest length
// form, control payloads within 125 bytes, nothing after a close frame.
// `complete` says the stream ended cleanly, so no frame may be cut short.
void CheckServerFrames(std::string_view out, bool complete) {
  bool closed = false;
  while (!out.empty()) {
    Require(!closed, "frame after the close frame");
    if (out.size() < 2) break;
    const auto b0 = static_cast<std::uint8_t>(out[0]);
    const auto b1 = static_cast<std::uint8_t>(out[1]);
    Require(b0 & 0x80, "server frame not final");
    Require((b0 & 0x70) == 0, "server frame with reserved bits");
    const unsigned opcode = b0 & 0x0F;
    Require(opcode == 1 || opcode == 8 || opcode == 9 || opcode == 10, "server frame with an unexpected opcode");
    Require((b1 & 0x80) == 0, "server frame masked");
    std::uint64_t length = b1 & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (out.size() < 4) break;
      length = static_cast<std::uint64_t>(static_cast<std::uint8_t>(out[2])) << 8 | static_cast<std::uint8_t>(out[3]);
      Require(length >= 126, "length not in its shortest form");
      header = 4;
    } else if (length == 127) {
      if (out.size() < 10) break;
      length = 0;
      for (int i = 2; i < 10; ++i) length = length << 8 | static_cast<std::uint8_t>(out[i]);
      Require(length > 0xFFFF && length >> 63 == 0, "length not in its shortest form");
      header = 10;
    }
    if (opcode >= 8) Require(length <= 125, "server control frame over 125 bytes");
    if (out.size() - header < length) break;
    const std::string_view payload = out.substr(header, static_cast<std::size_t>(length));
    if (opcode == 8) {
      Require(payload.size() != 1, "close frame with a one-byte payload");
      Require(payload.size() < 2 || fuzz::IsValidUtf8(payload.substr(2)), "close reason is not valid UTF-8");
      closed = true;
    }
    out.remove_prefix(header + static_cast<std::size_t>(length));
  }
  Require(!complete || out.empty(), "server frame cut short");
}

void WaitForRemoval() {
  const auto deadline = std::chrono::steady_clock::now() + kRemovalTimeout;
  while (gateway->registry.Number() != 0) {
    Require(std::chrono::steady_clock::now() < deadline, "client never left the registry");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::Logger().set_level(spdlog::level::off);  // two lines per connection otherwise
  // OpenSSL's first use loads its configuration and keeps state of the thread
  // that did it; on the main thread that state is freed at exit.
  platform::websocket::AcceptKey("");
  proxy::Config.Origins = {"*"};
  gateway = new Gateway;
  gateway->server = proxy::NewWebSocket(gateway->context.get_executor(), "127.0.0.1:0", gateway->registry);
  if (auto error = gateway->server->Listen()) Fail(*error);
  gateway->port = gateway->server->LocalEndpoint().port();
  asio::co_spawn(gateway->context, gateway->server->Serve(), asio::detached);
  for (int i = 0; i < kIoThreads; ++i) gateway->threads.emplace_back([] { gateway->context.run(); });
  std::atexit(StopGateway);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = Connect();
  SendAll(fd, kHandshake);
  const std::string head = ReceiveResponseHead(fd);
  Require(head.starts_with("HTTP/1.1 101 ") && head.find(kAccept) != std::string::npos, "handshake refused");

  SendAll(fd, std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(fd, SHUT_WR);
  std::string out;
  const bool complete = ReceiveAll(fd, out);
  ::close(fd);
  CheckServerFrames(out, complete);
  WaitForRemoval();
  return 0;
}
