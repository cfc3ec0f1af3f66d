#pragma once
// The server's side of the permessage-deflate negotiation (RFC 7692): reads
// the client's Sec-WebSocket-Extensions offers, picks the first one the
// server can honour and writes the answer. Pure text work, any thread.
//
// The server always answers with server_no_context_takeover and
// client_no_context_takeover, so that neither side keeps a compression
// context between messages: an idle connection then holds no zlib state.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wsgate::platform::websocket {

// The LZ77 window sizes (as powers of two) the protocol allows.
inline constexpr int kMinDeflateWindowBits = 8;
inline constexpr int kMaxDeflateWindowBits = 15;

// What the server is willing to agree to.
struct DeflatePolicy {
  int windowBits;        // the largest window of the server's deflate
  std::size_t minBytes;  // shorter messages are not worth compressing
};

// What a handshake agreed: the window of the server's deflate, and which
// messages it compresses.
struct DeflateAgreement {
  int windowBits = 10;
  std::size_t minBytes = 256;

  bool operator==(const DeflateAgreement&) const = default;
};

// The first permessage-deflate offer in `headerValues` (every
// Sec-WebSocket-Extensions value of the request, in order) that the server
// can honour under `policy`; none when there is no such offer. An offer with
// an unknown or repeated parameter or a bad value is declined.
std::optional<DeflateAgreement> NegotiateDeflate(std::span<const std::string_view> headerValues,
                                                 const DeflatePolicy& policy);

// The Sec-WebSocket-Extensions value of the 101 that accepts `agreement`.
std::string DeflateResponse(const DeflateAgreement& agreement);

}  // namespace wsgate::platform::websocket
