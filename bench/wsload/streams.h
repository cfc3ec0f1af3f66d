// The two kinds of wsload connection: WebSocket over plain TCP (ws://) and
// over TLS (wss://). The TLS client trusts any certificate: the benchmarks
// run against self-signed ones made for the run, and measure the encryption,
// not who signed it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <type_traits>

namespace bench {

using PlainWs = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using TlsWs = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

inline std::unique_ptr<boost::asio::ssl::context> tls_client_context() {
  auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  context->set_verify_mode(boost::asio::ssl::verify_none);
  return context;
}

template <class Ws>
std::shared_ptr<Ws> new_stream(boost::asio::io_context& io, boost::asio::ssl::context* tls) {
  if constexpr (std::is_same_v<Ws, TlsWs>)
    return std::make_shared<Ws>(io, *tls);
  else
    return std::make_shared<Ws>(io);
}

// The step between the TCP connect and the WebSocket handshake: the TLS handshake, or nothing.
template <class Ws>
boost::asio::awaitable<void> secure(Ws& ws, boost::system::error_code& ec) {
  if constexpr (std::is_same_v<Ws, TlsWs>)
    co_await ws.next_layer().async_handshake(boost::asio::ssl::stream_base::client,
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace bench
