#include "platform/websocket/upgrade.h"

#include "platform/websocket/stream_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace wsgate::platform::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kBadProtocol = "websocket: the client is not using the websocket protocol: ";

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// True when some value of the header, split at commas, holds the token.
bool headerHasToken(const http::Request& request, beast::http::field field, std::string_view token) {
  auto [begin, end] = request.equal_range(field);
  for (auto it = begin; it != end; ++it) {
    std::string_view value = it->value();
    while (true) {
      const auto comma = value.find(',');
      if (equalsIgnoringAsciiCase(trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

UpgradeResult refuse(http::Exchange& exchange, beast::http::status status, std::string error,
                     std::string_view detail = {}) {
  RefuseHandshake(exchange, status,
                  detail.empty() ? std::string() : fmt::format("{}: {}\n", beast::http::obsolete_reason(status), detail));
  return {nullptr, std::move(error)};
}

}  // namespace

void RefuseHandshake(http::Exchange& exchange, beast::http::status status, std::string body) {
  http::Response response{status, 11};
  response.set("Sec-Websocket-Version", "13");
  response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = body.empty() ? fmt::format("{}\n", beast::http::obsolete_reason(status)) : std::move(body);
  exchange.Respond(std::move(response));
}

std::string AcceptKey(std::string_view key) {
  std::string joined = fmt::format("{}{}", key, kHandshakeGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

asio::awaitable<UpgradeResult> Upgrade(http::Exchange& exchange, const OriginCheck& checkOrigin,
                                       ConnectionSettings settings, RequestCheck checkRequest,
                                       std::optional<DeflatePolicy> compression) {
  const http::Request& request = exchange.request();
  using beast::http::field;
  using beast::http::status;
  if (!headerHasToken(request, field::connection, "upgrade"))
    co_return refuse(exchange, status::bad_request,
                     fmt::format("{}'upgrade' token not found in 'Connection' header", kBadProtocol));
  if (!headerHasToken(request, field::upgrade, "websocket"))
    co_return refuse(exchange, status::bad_request,
                     fmt::format("{}'websocket' token not found in 'Upgrade' header", kBadProtocol));
  if (request.method() != beast::http::verb::get)
    co_return refuse(exchange, status::method_not_allowed, fmt::format("{}request method is not GET", kBadProtocol));
  if (!headerHasToken(request, field::sec_websocket_version, "13"))
    co_return refuse(exchange, status::bad_request,
                     "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (!checkOrigin(exchange)) {
    UpgradeResult refused = refuse(exchange, status::forbidden, "websocket: 'Origin' header value not allowed");
    refused.originRefused = true;
    co_return refused;
  }
  auto keyField = request.find(field::sec_websocket_key);
  const std::string_view key = keyField == request.end() ? std::string_view() : std::string_view(keyField->value());
  if (key.empty())
    co_return refuse(exchange, status::bad_request,
                     "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank");
  if (checkRequest) {
    if (std::optional<std::string> reason = checkRequest(exchange)) {
      UpgradeResult refused = refuse(exchange, status::bad_request, *reason, *reason);
      refused.requestRefused = true;
      co_return refused;
    }
  }

  const std::string accept = AcceptKey(key);
  std::string extensions;
  if (compression) {
    std::vector<std::string_view> offers;
    auto [first, last] = request.equal_range(field::sec_websocket_extensions);
    for (auto it = first; it != last; ++it) offers.push_back(it->value());
    settings.deflate = NegotiateDeflate(offers, *compression);
    if (settings.deflate) extensions = fmt::format("Sec-WebSocket-Extensions: {}\r\n", DeflateResponse(*settings.deflate));
  }
  auto connection = exchange.TakeOver();
  Stream stream = connection.tls ? Stream(std::move(connection.tls)) : Stream(std::move(connection.socket));
  boost::system::error_code ignored;
  if (!connection.buffered.empty()) {
    stream.Close(ignored);
    co_return UpgradeResult{nullptr, "websocket: client sent data before handshake is complete"};
  }
  const std::string response = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n{}\r\n",
      accept, extensions);
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(response),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::string error = fmt::format("write tcp {}->{}: {}", exchange.LocalAddress(), exchange.RemoteAddress(),
                                    ec.message());
    stream.Close(ignored);
    co_return UpgradeResult{nullptr, std::move(error)};
  }
  co_return UpgradeResult{Connection::Make(std::move(stream), exchange.LocalAddress(),
                                          exchange.RemoteAddress(), settings),
                          {}};
}

}  // namespace wsgate::platform::websocket
