// The WebSocket frame decoder on an arbitrary stream from a peer. The first
// input byte chooses how the rest is cut into reads, and whether the
// connection agreed to permessage-deflate (RSV1 messages are inflated); the
// events must not depend on the cut, so every input is also decoded in one piece.
#include "fuzz_check.h"
#include "platform/websocket/frame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using namespace wsgate::platform::websocket;
using wsgate::fuzz::Require;

bool Same(const FrameEvent& a, const FrameEvent& b) {
  return a.kind == b.kind && a.messageType == b.messageType && a.payload == b.payload && a.closeCode == b.closeCode;
}

bool Ends(const FrameEvent& event) {
  return event.kind == FrameEvent::Kind::Close || event.kind == FrameEvent::Kind::ProtocolError;
}

// RFC 6455 7.4: what a peer may put in a close frame.
bool IsSendableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Small, so that inputs of a few KiB reach the bound, by one frame or by fragments.
constexpr std::size_t kMaxMessageBytes = 4096;

std::vector<FrameEvent> Decode(std::string_view stream, std::size_t step, bool inflate) {
  FrameDecoder decoder(kMaxMessageBytes, inflate);
  std::vector<FrameEvent> events;
  if (step == 0) step = std::max<std::size_t>(stream.size(), 1);
  for (std::size_t at = 0; at < stream.size(); at += step) {
    decoder.Feed(stream.substr(at, step), events);
  }
  Require(decoder.Finished() == (!events.empty() && Ends(events.back())), "Finished disagrees with the events");
  for (std::size_t i = 0; i < events.size(); ++i) {
    const FrameEvent& event = events[i];
    Require(i + 1 == events.size() || !Ends(event), "an event after the end of the stream");
    switch (event.kind) {
      case FrameEvent::Kind::Message:
        Require(event.messageType == Opcode::Text || event.messageType == Opcode::Binary, "message of a control type");
        Require(event.payload.size() <= kMaxMessageBytes, "message over the bound");
        break;
      case FrameEvent::Kind::Ping:
      case FrameEvent::Kind::Pong:
        Require(event.payload.size() <= kMaxControlPayload, "control payload over 125 bytes");
        break;
      case FrameEvent::Kind::Close:
        Require(event.payload.size() + 2 <= kMaxControlPayload, "close reason over 123 bytes");
        Require(wsgate::fuzz::IsValidUtf8(event.payload), "close reason is not valid UTF-8");
        Require(event.closeCode == kCloseNoStatus ? event.payload.empty() : IsSendableCloseCode(event.closeCode),
                "close code a peer may not send");
        break;
      case FrameEvent::Kind::ProtocolError:
        Require((event.closeCode == kCloseProtocolError || event.closeCode == kCloseMessageTooBig) &&
                    !event.payload.empty(),
                "protocol error without its status and reason");
        break;
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const bool inflate = data[0] & 0x10;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = Decode(stream, 0, inflate);
  const auto cut = Decode(stream, step, inflate);
  Require(std::equal(whole.begin(), whole.end(), cut.begin(), cut.end(), Same), "events depend on how the stream was cut");
  return 0;
}
