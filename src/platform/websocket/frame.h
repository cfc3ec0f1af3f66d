#pragma once
// RFC 6455 framing, server side: decoding the peer's (masked) frames into
// messages and control events, and encoding our own (unmasked) frame headers.
// Pure byte work, no I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::platform::websocket {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close status codes this layer sends or reports itself.
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kCloseAbnormal = 1006;

// Control frames carry at most this many payload bytes.
inline constexpr std::size_t kMaxControlPayload = 125;

struct FrameEvent {
  enum class Kind { Message, Ping, Pong, Close, ProtocolError };
  Kind kind;
  Opcode messageType = Opcode::Text;  // Text or Binary, for Message
  std::string payload;                // message bytes, ping/pong payload, close reason or protocol error reason
  std::uint16_t closeCode = kCloseNoStatus;  // for Close; kCloseNoStatus when the peer sent none
};

// Decodes the byte stream of one connection. Keeps only an unfinished frame
// and an unfinished fragmented message between calls.
class FrameDecoder {
 public:
  // Decodes `input`, which continues the bytes given before, and appends the
  // events found to `out`. After a Close or ProtocolError event the stream is
  // over and further input is ignored.
  void Feed(std::string_view input, std::vector<FrameEvent>& out);

  bool Finished() const { return finished_; }

 private:
  // Decodes one frame from the front of `data`; returns the bytes consumed,
  // or 0 when the frame is not complete yet.
  std::size_t decodeFrame(std::string_view data, std::vector<FrameEvent>& out);
  void protocolError(std::string reason, std::vector<FrameEvent>& out);

  std::string pending_;  // an unfinished frame
  std::string message_;  // the fragments of an unfinished message
  bool inMessage_ = false;
  Opcode messageType_ = Opcode::Text;
  bool finished_ = false;
};

// A frame header as this server writes it: final, unmasked, no reserved bits.
struct FrameHeader {
  std::array<unsigned char, 10> bytes{};
  std::size_t size = 0;
};
FrameHeader EncodeFrameHeader(Opcode opcode, std::uint64_t payloadLength);

// Payload of a close frame: the status code, big-endian, then the reason.
std::string CloseFramePayload(std::uint16_t code, std::string_view reason);

// The short name a close code is known by, as used in close error texts.
std::string_view CloseCodeName(std::uint16_t code);

}  // namespace wsgate::platform::websocket
