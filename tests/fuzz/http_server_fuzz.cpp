// The gateway's HTTP listener fed arbitrary bytes from the first byte of a
// connection, over loopback: requests for the version page, opening
// handshakes at "/proxy" and whatever follows them. After the bytes the peer
// ends its side; the server must then end the connection, remove any client
// it admitted, and have written only whole responses: each head with its
// Content-Length body, or one of its own refusals (400, 413, 431) that runs
// to the end of the stream, or a 101 followed by well-formed frames.
#include "fuzz_check.h"
#include "loopback_server.h"
#include "proxy_gateway.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace wsgate;
using fuzz::Require;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value of the first header line named `name` (lower case) in `head`.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, end - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

void CheckResponses(std::string_view out, bool complete) {
  while (!out.empty()) {
    const std::size_t headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
      Require(!complete, "response head cut short");
      return;
    }
    const std::string_view head = out.substr(0, headEnd + 2);
    out.remove_prefix(headEnd + 4);
    unsigned status = 0;
    const auto [end, ec] = std::from_chars(head.data() + std::min<std::size_t>(9, head.size()),
                                           head.data() + std::min<std::size_t>(12, head.size()), status);
    Require(head.starts_with("HTTP/1.1 ") && ec == std::errc() && end == head.data() + 12 && head[12] == ' ',
            "response without a status line");
    if (status == 101) {
      Require(HeaderValue(head, "sec-websocket-accept").has_value(), "101 without an accept key");
      fuzz::CheckServerFrames(out, complete);
      return;
    }
    const auto length = HeaderValue(head, "content-length");
    if (!length) {
      // One of the server's own refusals: its body runs to the end of the stream.
      Require(status == 400 || status == 413 || status == 431, "a response without Content-Length");
      Require(HeaderValue(head, "connection") == "close", "a refusal that keeps the connection");
      const std::string statusText = std::to_string(status) + " ";
      Require(complete ? out.starts_with(statusText) : statusText.starts_with(out.substr(0, statusText.size())),
              "a refusal with a foreign body");
      return;
    }
    std::size_t bodyBytes = 0;
    const auto [lengthEnd, lengthError] = std::from_chars(length->data(), length->data() + length->size(), bodyBytes);
    Require(lengthError == std::errc() && lengthEnd == length->data() + length->size(), "a bad Content-Length");
    if (out.size() < bodyBytes) {
      Require(!complete, "response body cut short");
      return;
    }
    out.remove_prefix(bodyBytes);
    if (HeaderValue(head, "connection") == "close") Require(out.empty(), "a response after Connection: close");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartGateway();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto out = fuzz::SendAndFinish(fuzz::Connect(), std::string_view(reinterpret_cast<const char*>(data), size));
  CheckResponses(out.bytes, out.complete);
  fuzz::WaitForRemoval();
  return 0;
}
