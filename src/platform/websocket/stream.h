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
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace wsgate::platform::websocket {

// A connection's strand on its io thread's context. A socket of this fixed
// type keeps 24 bytes of executor where an any_io_executor takes 56, and so
// does every operation pending on it.
using ConnectionStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
using PlainSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionStrand>;

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `socket` runs on a strand of an io_context, or on an io_context (then
  // on a strand made here); it moves to a socket of the fixed type.
  explicit Stream(boost::asio::ip::tcp::socket socket);
  explicit Stream(std::unique_ptr<tls::Stream> tls);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) = delete;
  ~Stream();

  executor_type get_executor();
  // The plain path's socket; closed and unused under TLS.
  PlainSocket& Plain() { return socket_; }
  // Null on the plain path.
  tls::Stream* Tls() { return tls_.get(); }
  // The TCP socket's, under TLS or not.
  bool IsOpen();
  void Shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec);
  void Close(boost::system::error_code& ec);

  // For async_write; defined in stream_io.h.
  template <class Buffers, class Token>
  decltype(auto) async_write_some(const Buffers& buffers, Token&& token);

 private:
  PlainSocket socket_;  // closed and unused under TLS
  std::unique_ptr<tls::Stream> tls_;
};

// The outbound queue's attempt to write at once: on the plain path a
// non-blocking write; under TLS none (0 bytes, would_block), so the batch
// goes out asynchronously.
std::size_t TryWriteNow(Stream& stream, const std::vector<boost::asio::const_buffer>& buffers,
                        boost::system::error_code& ec);

}  // namespace wsgate::platform::websocket
