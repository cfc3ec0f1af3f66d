#include "platform/http/request_reader.h"

#include "platform/tls/stream.h"

#include <boost/asio/ssl/error.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace wsgate::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {
// Each read asks for at most this much room in the buffer, as Beast's own read does.
constexpr std::size_t kReadBytes = 64 * 1024;
}  // namespace

void RequestParser::on_field_impl(beast::http::field name, beast::string_view nameText, beast::string_view value,
                                  beast::error_code& ec) {
  if (nameText.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = beast::http::error::header_limit;
    return;
  }
  get().insert(name, nameText, value);
}

template <class Stream>
asio::awaitable<beast::error_code> ReadRequest(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
  beast::error_code ec;
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != beast::http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
      ec = {};
    }
    const std::size_t read = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kReadBytes)),
                                                             asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(read);
    // A TLS peer that hangs up without its close_notify has ended the stream as well.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      if (!parser.got_some()) co_return beast::http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
  co_return ec;
}

template asio::awaitable<beast::error_code> ReadRequest(beast::tcp_stream&, beast::flat_buffer&, RequestParser&);
template asio::awaitable<beast::error_code> ReadRequest(tls::Stream&, beast::flat_buffer&, RequestParser&);

}  // namespace wsgate::platform::http
