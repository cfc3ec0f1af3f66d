// The checks of the opening handshake on requests made from arbitrary bytes.
// The input's first byte says whether the origin check admits; the rest is
// parsed here with the server's own request parser, and a whole request goes
// over loopback to an HTTP server whose handler is the upgrade alone. What
// the upgrade decided (the refusal and its reason, or the 101 with its accept
// key) and whether it asked for the origin must match an oracle written apart
// from it, and the response on the wire must say the same.
#include "fuzz_check.h"
#include "loopback_server.h"
#include "platform/http/request_reader.h"
#include "platform/logger.h"
#include "platform/websocket/upgrade.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = wsgate::platform::http;
namespace websocket = wsgate::platform::websocket;
using namespace wsgate;
using fuzz::Require;

// As the server's defaults, so that both parse a request alike.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::uint64_t kMaxBodyBytes = 1 << 20;

std::atomic<bool> originAllowed{false};
std::atomic<bool> originAsked{false};

// What the handler saw the upgrade decide, for the input in progress.
struct Decision {
  bool made = false;
  bool upgraded = false;
  std::string error;
};
std::mutex decisionMutex;
Decision decision;

asio::awaitable<void> UpgradeOnly(http::Exchange& exchange) {
  static const websocket::OriginCheck kCheck = [](const http::Exchange&) {
    originAsked = true;
    return originAllowed.load();
  };
  // The connection is closed at once: its bounds play no part.
  constexpr websocket::ConnectionSettings kBounds{.maxMessageBytes = 1u << 20, .outboundQueueBytes = 1u << 20};
  auto result = co_await websocket::Upgrade(exchange, kCheck, kBounds);
  {
    std::lock_guard lock(decisionMutex);
    decision = {true, result.connection != nullptr, result.error};
  }
  if (result.connection) result.connection->Close();
}

// --- the oracle ------------------------------------------------------------

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The values of every field called `name` (lower case), in order.
std::vector<std::string_view> Values(const http::Request& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& field : request) {
    if (Lower(field.name_string()) == name) values.push_back(field.value());
  }
  return values;
}

// A comma-separated list holds `token` (lower case), between optional spaces and tabs.
bool ListHolds(const http::Request& request, std::string_view name, std::string_view token) {
  for (std::string_view value : Values(request, name)) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = value.find(',', start);
      std::string_view item = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (Lower(item) == token) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

struct Expected {
  unsigned status;
  std::string error;  // empty for the upgrade
  bool asksOrigin;
};

Expected Oracle(const http::Request& request, bool allowed) {
  const std::string notWebSocket = "websocket: the client is not using the websocket protocol: ";
  if (!ListHolds(request, "connection", "upgrade"))
    return {400, notWebSocket + "'upgrade' token not found in 'Connection' header", false};
  if (!ListHolds(request, "upgrade", "websocket"))
    return {400, notWebSocket + "'websocket' token not found in 'Upgrade' header", false};
  if (request.method_string() != "GET") return {405, notWebSocket + "request method is not GET", false};
  if (!ListHolds(request, "sec-websocket-version", "13"))
    return {400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header", false};
  if (!allowed) return {403, "websocket: 'Origin' header value not allowed", true};
  const auto keys = Values(request, "sec-websocket-key");
  if (keys.empty() || keys.front().empty())
    return {400, "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank", true};
  return {101, "", true};
}

// The length of the whole request at the start of `bytes`, parsed into
// `parser`, or nothing when the bytes hold none.
std::optional<std::size_t> ParseRequest(std::string_view bytes, http::RequestParser& parser) {
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  std::size_t used = 0;
  while (!parser.is_done()) {
    boost::beast::error_code ec;
    const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec || (n == 0 && !parser.is_done())) return std::nullopt;
  }
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::Logger().set_level(spdlog::level::off);
  // OpenSSL's first use loads its configuration and keeps state of the thread
  // that did it; on the main thread that state is freed at exit.
  websocket::AcceptKey("");
  fuzz::StartLoopbackServer([](asio::any_io_executor executor) {
    return std::make_shared<http::Server>(std::move(executor), "127.0.0.1:0", UpgradeOnly);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool allowed = data[0] & 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::RequestParser parser;
  const auto length = ParseRequest(bytes, parser);
  if (!length) return -1;  // not a request: nothing for the checks to see
  const http::Request& request = parser.get();
  const Expected expected = Oracle(request, allowed);

  originAllowed = allowed;
  originAsked = false;
  {
    std::lock_guard lock(decisionMutex);
    decision = {};
  }
  const std::string out = fuzz::SendAndFinish(fuzz::Connect(), bytes.substr(0, *length)).bytes;

  std::lock_guard lock(decisionMutex);
  Require(decision.made, "the handler never ran");
  Require(decision.upgraded == (expected.status == 101), "upgraded when it should not, or the other way round");
  if (decision.error != expected.error) fuzz::Fail("refused as [" + decision.error + "], not [" + expected.error + "]");
  Require(originAsked == expected.asksOrigin, "the origin was asked when it should not, or the other way round");
  Require(out.starts_with("HTTP/1.1 " + std::to_string(expected.status) + " "), "the wrong status on the wire");
  if (expected.status == 101) {
    const std::string accept =
        "\r\nSec-WebSocket-Accept: " + websocket::AcceptKey(request[boost::beast::http::field::sec_websocket_key]);
    Require(out.find(accept + "\r\n") != std::string::npos, "the wrong accept key");
  }
  return 0;
}
