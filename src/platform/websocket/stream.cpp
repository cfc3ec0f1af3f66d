#include "platform/websocket/stream.h"

#include "platform/tls/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace wsgate::platform::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

ConnectionStrand strandOf(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<ConnectionStrand>()) return *strand;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  throw std::logic_error("a WebSocket connection runs on an io_context");
}

// The socket's descriptor, taken over by a socket of the fixed type.
PlainSocket plainSocket(tcp::socket socket) {
  PlainSocket plain(strandOf(socket.get_executor()));
  if (!socket.is_open()) return plain;
  int family = AF_INET;
  socklen_t size = sizeof family;
  ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_DOMAIN, &family, &size);
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return plain;
  plain.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  // Not watched by the reactor: the connection is as good as closed.
  if (ec) ::close(fd);
  return plain;
}

}  // namespace

Stream::Stream(tcp::socket socket) : socket_(plainSocket(std::move(socket))) {}

Stream::Stream(std::unique_ptr<tls::Stream> tls) : socket_(strandOf(tls->get_executor())), tls_(std::move(tls)) {}

Stream::Stream(Stream&&) noexcept = default;
Stream::~Stream() = default;

Stream::executor_type Stream::get_executor() {
  if (tls_) return tls_->get_executor();
  return socket_.get_executor();
}

bool Stream::IsOpen() { return tls_ ? tls_->next_layer().socket().is_open() : socket_.is_open(); }

void Stream::Shutdown(asio::socket_base::shutdown_type what, boost::system::error_code& ec) {
  if (tls_) tls_->next_layer().socket().shutdown(what, ec);
  else socket_.shutdown(what, ec);
}

void Stream::Close(boost::system::error_code& ec) {
  if (tls_) tls_->next_layer().socket().close(ec);
  else socket_.close(ec);
}

std::size_t TryWriteNow(Stream& stream, const std::vector<asio::const_buffer>& buffers, boost::system::error_code& ec) {
  if (stream.Tls()) {
    ec = asio::error::would_block;
    return 0;
  }
  return stream.Plain().write_some(buffers, ec);
}

}  // namespace wsgate::platform::websocket
