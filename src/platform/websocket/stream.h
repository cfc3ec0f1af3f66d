#pragma once
// The byte stream under a WebSocket connection: a TCP socket, or TLS over
// one. The plain path is the socket itself, read by waiting for readability
// (no buffer while idle) and written straight away; TLS is read and written
// asynchronously only, since OpenSSL may hold decrypted bytes a readable
// socket no longer shows, and a blocking SSL_write must never run on an io
// thread. The reads and writes are in stream_io.h, for the few files that do them.
#include "platform/tls/stream_fwd.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace wsgate::platform::websocket {

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit Stream(boost::asio::ip::tcp::socket socket);
  explicit Stream(std::unique_ptr<tls::Stream> tls);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) = delete;
  ~Stream();

  executor_type get_executor() { return Socket().get_executor(); }
  // The TCP socket, under TLS or not.
  boost::asio::ip::tcp::socket& Socket();
  // Null on the plain path.
  tls::Stream* Tls() { return tls_.get(); }

  // For async_write; defined in stream_io.h.
  template <class Buffers, class Token>
  decltype(auto) async_write_some(const Buffers& buffers, Token&& token);

 private:
  boost::asio::ip::tcp::socket socket_;  // closed and unused under TLS
  std::unique_ptr<tls::Stream> tls_;
};

// The outbound queue's attempt to write at once: on the plain path a
// non-blocking write; under TLS none (0 bytes, would_block), so the batch
// goes out asynchronously.
std::size_t TryWriteNow(Stream& stream, const std::vector<boost::asio::const_buffer>& buffers,
                        boost::system::error_code& ec);

}  // namespace wsgate::platform::websocket
