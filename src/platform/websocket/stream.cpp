#include "platform/websocket/stream.h"

#include "platform/tls/stream.h"

namespace wsgate::platform::websocket {

Stream::Stream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

Stream::Stream(std::unique_ptr<tls::Stream> tls) : socket_(tls->get_executor()), tls_(std::move(tls)) {}

Stream::Stream(Stream&&) noexcept = default;
Stream::~Stream() = default;

boost::asio::ip::tcp::socket& Stream::Socket() { return tls_ ? tls_->next_layer().socket() : socket_; }

std::size_t TryWriteNow(Stream& stream, const std::vector<boost::asio::const_buffer>& buffers,
                        boost::system::error_code& ec) {
  if (stream.Tls()) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  return stream.Socket().write_some(buffers, ec);
}

}  // namespace wsgate::platform::websocket
