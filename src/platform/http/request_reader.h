#pragma once
// Reading one request from a connection: Beast's request parser, with header
// fields bounded to what Beast's field storage holds, fed on the caller's
// coroutine so that nothing the parser raises escapes to the io thread.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace wsgate::platform::http {

// Beast stores a field's name and value lengths, each plus two bytes, in 16
// bits, and throws for a longer one; such a field is refused instead.
inline constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 private:
  // A field longer than kMaxFieldBytes ends the parse with header_limit.
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
};

// Reads into `buffer` and parses until `parser` holds a whole request. Fails
// with http::error::end_of_stream when the peer closed before any byte of it,
// with the parser's error (header_limit, body_limit, ...) or with the read's.
// For a beast::tcp_stream or a tls::Stream.
template <class Stream>
boost::asio::awaitable<boost::beast::error_code> ReadRequest(Stream& stream, boost::beast::flat_buffer& buffer,
                                                             RequestParser& parser);

}  // namespace wsgate::platform::http
