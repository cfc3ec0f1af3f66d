#pragma once
// A TLS connection of the HTTP listener: OpenSSL through Asio over Beast's
// TCP stream, whose time limits bound the handshake and the HTTP exchange.
// Heavy to compile: include it only where TLS bytes are read or written;
// other headers declare the type (stream_fwd.h).
#include "platform/tls/stream_fwd.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace wsgate::platform::tls {

struct Stream : boost::asio::ssl::stream<boost::beast::tcp_stream> {
  using boost::asio::ssl::stream<boost::beast::tcp_stream>::stream;
};

}  // namespace wsgate::platform::tls
