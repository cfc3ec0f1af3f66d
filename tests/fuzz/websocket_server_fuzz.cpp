// The gateway's WebSocket endpoint fed arbitrary bytes by a peer after a
// valid opening handshake, over loopback: the server runs in this process on
// io threads of its own, as in the service. After the bytes the peer ends its
// side; the server must then end the connection, remove the client, and have
// written only well-formed frames.
#include "fuzz_check.h"
#include "loopback_server.h"
#include "proxy_gateway.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace wsgate;
using fuzz::Fail;
using fuzz::Require;

// The example key of RFC 6455 and its accept value.
constexpr std::string_view kHandshake =
    "GET /proxy?room=fuzz&x=%41 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://fuzz.test\r\n\r\n";
constexpr std::string_view kAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartGateway();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = fuzz::Connect();
  fuzz::SendAll(fd, kHandshake);
  const std::string head = ReceiveResponseHead(fd);
  Require(head.starts_with("HTTP/1.1 101 ") && head.find(kAccept) != std::string::npos, "handshake refused");

  const auto out = fuzz::SendAndFinish(fd, std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz::CheckServerFrames(out.bytes, out.complete);
  fuzz::WaitForRemoval();
  return 0;
}
