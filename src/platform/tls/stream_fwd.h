#pragma once
// Names the TLS types without their headers (see stream.h and server_context.h).
namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace wsgate::platform::tls {

struct Stream;
using Context = boost::asio::ssl::context;

}  // namespace wsgate::platform::tls
