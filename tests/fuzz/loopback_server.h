#pragma once
// An HTTP server of the service running in the fuzz process on io threads of
// its own, as in the service, and the peer side of a loopback connection to
// it: connect, send, read to the end, and a check of the WebSocket frames the
// server wrote.
#include "fuzz_check.h"
#include "platform/http/server.h"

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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wsgate::fuzz {

// Longer than any wait the server itself has for a peer that ended its side.
inline constexpr int kPeerTimeoutSeconds = 10;
inline constexpr int kIoThreads = 2;
// Source addresses 127.0.0.2 and up, taken in turn.
inline constexpr std::uint32_t kSourceAddresses = 250;

struct LoopbackServer {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);
  std::shared_ptr<platform::http::Server> server;
  std::vector<std::thread> threads;
  in_port_t port = 0;
};

inline LoopbackServer* loopback = nullptr;  // lives until exit

// Makes the server with `make`, listens on a free loopback port and serves
// until the process exits.
inline void StartLoopbackServer(
    const std::function<std::shared_ptr<platform::http::Server>(boost::asio::any_io_executor)>& make) {
  loopback = new LoopbackServer;
  loopback->server = make(loopback->context.get_executor());
  if (auto error = loopback->server->Listen()) Fail(*error);
  loopback->port = loopback->server->LocalEndpoint().port();
  boost::asio::co_spawn(loopback->context, loopback->server->Serve(), boost::asio::detached);
  for (int i = 0; i < kIoThreads; ++i) loopback->threads.emplace_back([] { loopback->context.run(); });
  std::atexit([] {
    loopback->server->Shutdown();
    loopback->work.reset();
    loopback->context.stop();
    for (auto& thread : loopback->threads) thread.join();
  });
}

inline int Connect() {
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
  address.sin_port = htons(loopback->port);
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
    if (error != 0) Fail("cannot connect to the server (" + std::string(std::strerror(error)) + ")");
  }
  return fd;
}

// Sends all of `bytes` unless the server has already closed its side.
inline void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return;
    Require(n > 0, "server stopped reading");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the end of the stream; false when the server reset it.
inline bool ReceiveAll(int fd, std::string& out) {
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
      Fail("server did not end the connection (" + std::string(std::strerror(errno)) + ")");
    }
  }
}

struct Received {
  std::string bytes;
  bool complete;  // the stream ended cleanly, not with a reset
};

// Sends `bytes`, ends this side, reads to the end of the stream and closes.
inline Received SendAndFinish(int fd, std::string_view bytes) {
  SendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  Received received;
  received.complete = ReceiveAll(fd, received.bytes);
  ::close(fd);
  return received;
}

// The server's frames: final, unmasked, no reserved bits, shortest length
// form, control payloads within 125 bytes, nothing after a close frame.
// `complete` says the stream ended cleanly, so no frame may be cut short.
inline void CheckServerFrames(std::string_view out, bool complete) {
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
      Require(payload.size() < 2 || IsValidUtf8(payload.substr(2)), "close reason is not valid UTF-8");
      closed = true;
    }
    out.remove_prefix(header + static_cast<std::size_t>(length));
  }
  Require(!complete || out.empty(), "server frame cut short");
}

}  // namespace wsgate::fuzz
