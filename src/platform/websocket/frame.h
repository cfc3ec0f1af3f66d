#pragma once
// RFC 6455 framing, server side: decoding the peer's (masked) frames into
// messages and control events, and encoding our own (unmasked) frame headers.
// Pure byte work, no I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::platform::websocket {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close status codes this layer sends or reports itself.
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kCloseAbnormal = 1006;

// Control frames carry at most this many payload bytes.
inline constexpr std::size_t kMaxControlPayload = 125;

struct FrameEvent {
  enum class Kind { Message, Ping, Pong, Close, ProtocolError };
  Kind kind;
  Opcode messageType = Opcode::Text;  // Text or Binary, for Message
  std::string payload;                // message bytes, ping/pong payload, close reason or protocol error reason
  // For Close: the peer's status, kCloseNoStatus when it sent none. For
  // ProtocolError: the status to answer with (kCloseProtocolError, or
  // kCloseMessageTooBig for a message over the bound).
  std::uint16_t closeCode = kCloseNoStatus;
};

// Decodes the byte stream of one connection. Between calls it keeps only an
// unfinished frame header or control frame, and the unmasked bytes of the
// message under way: a message's payload goes from the input straight into
// the buffer that becomes the message, and a message over the bound is
// refused from its frame header, before any of its payload is kept.
//
// With `inflate` (the connection agreed to permessage-deflate) a message
// whose first frame has RSV1 set is inflated once whole, its inflated size
// held to the same bound; without it RSV1 is a protocol error.
class FrameDecoder {
 public:
  // `maxMessageBytes` is the largest message taken, its fragments together;
  // `inflate`: the connection agreed to permessage-deflate.
  explicit FrameDecoder(std::size_t maxMessageBytes, bool inflate = false)
      : maxMessageBytes_(maxMessageBytes), inflate_(inflate) {}

  // Decodes `input`, which continues the bytes given before, and appends the
  // events found to `out`. After a Close or ProtocolError event the stream is
  // over and further input is ignored.
  void Feed(std::string_view input, std::vector<FrameEvent>& out);

  bool Finished() const { return finished_; }

 private:
  struct Frame {
    bool fin = false;
    Opcode opcode = Opcode::Text;
    std::uint64_t length = 0;
    std::array<unsigned char, 4> key{};
    std::uint64_t received = 0;  // payload bytes taken so far
  };

  // Feed, with progress_ made.
  void feed(std::string_view input, std::vector<FrameEvent>& out);
  // Decodes a frame header from the front of `data`: its size, or 0 when it
  // is not complete yet (or the stream ended on an error).
  std::size_t decodeHeader(std::string_view data, std::vector<FrameEvent>& out);
  // Takes payload bytes of the current frame from the front of `data`; returns how many.
  std::size_t takePayload(std::string_view data, std::vector<FrameEvent>& out);
  void endFrame(std::vector<FrameEvent>& out);
  void endMessage(std::vector<FrameEvent>& out);
  void endStream(std::uint16_t closeCode, std::string reason, std::vector<FrameEvent>& out);
  void protocolError(std::string reason, std::vector<FrameEvent>& out) {
    endStream(kCloseProtocolError, std::move(reason), out);
  }

  // What a frame or message under way leaves between two inputs.
  struct Progress {
    bool messageDeflated = false;  // the message under way came with RSV1
    std::string pending;  // an unfinished frame header
    bool inFrame = false;  // frame's header is decoded, its payload under way
    Frame frame;
    std::string control;  // the payload of a control frame under way
    std::string message;  // the unmasked payload of the message under way
    bool inMessage = false;
    Opcode messageType = Opcode::Text;

    bool BetweenFrames() const { return pending.empty() && !inFrame && !inMessage; }
  };

  const std::size_t maxMessageBytes_;
  const bool inflate_;
  bool finished_ = false;
  // Made while a frame or message is under way only: an idle connection's
  // decoder keeps a pointer, not the strings of a frame.
  std::unique_ptr<Progress> progress_;
};

// A frame header as this server writes it: final, unmasked, RSV1 set only
// on a deflated message.
struct FrameHeader {
  std::array<unsigned char, 10> bytes{};
  std::size_t size = 0;
};
FrameHeader EncodeFrameHeader(Opcode opcode, std::uint64_t payloadLength, bool deflated = false);

// Payload of a close frame: the status code, big-endian, then the reason.
std::string CloseFramePayload(std::uint16_t code, std::string_view reason);

// The short name a close code is known by, as used in close error texts.
std::string_view CloseCodeName(std::uint16_t code);

}  // namespace wsgate::platform::websocket
