#include "platform/websocket/frame.h"

#include "platform/utf8.h"
#include "platform/websocket/message_deflate.h"

#include <fmt/format.h>

#include <algorithm>

namespace wsgate::platform::websocket {
namespace {

constexpr unsigned char kFinBit = 0x80;
constexpr unsigned char kReservedBits = 0x70;
// RSV1: the message is deflated.
constexpr unsigned char kDeflatedBit = 0x40;
constexpr unsigned char kMaskBit = 0x80;

bool isControl(Opcode opcode) { return static_cast<std::uint8_t>(opcode) >= 8; }

bool isKnown(std::uint8_t opcode) {
  return opcode <= 2 || (opcode >= 8 && opcode <= 10);
}

// Codes a peer may send; 1004-1006 and 1015 are reserved for reporting only.
bool isValidReceivedCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

// The longest frame header: 2 bytes, an 8-byte length and the masking key.
constexpr std::size_t kMaxHeaderSize = 14;

constexpr std::string_view kReadLimitExceeded = "read limit exceeded";

// Unmasks the bytes of `payload` from `from` on, which are the frame's payload from `offset` on.
void unmask(std::string& payload, std::size_t from, const std::array<unsigned char, 4>& key, std::uint64_t offset) {
  for (std::size_t i = from; i < payload.size(); ++i, ++offset)
    payload[i] = static_cast<char>(payload[i] ^ key[offset & 3]);
}

}  // namespace

void FrameDecoder::Feed(std::string_view input, std::vector<FrameEvent>& out) {
  if (!progress_) progress_ = std::make_unique<Progress>();
  feed(input, out);
  if (finished_ || progress_->BetweenFrames()) progress_.reset();
}

void FrameDecoder::feed(std::string_view input, std::vector<FrameEvent>& out) {
  while (!finished_ && !input.empty()) {
    if (progress_->inFrame) {
      input.remove_prefix(takePayload(input, out));
      continue;
    }
    if (progress_->pending.empty()) {
      const std::size_t used = decodeHeader(input, out);
      if (used == 0) {
        if (!finished_) progress_->pending.assign(input);
        return;
      }
      input.remove_prefix(used);
    } else {
      // A header is at most kMaxHeaderSize bytes: only so many are gathered.
      const std::size_t before = progress_->pending.size();
      const std::size_t take = std::min(input.size(), kMaxHeaderSize - before);
      progress_->pending.append(input.substr(0, take));
      const std::size_t used = decodeHeader(progress_->pending, out);
      if (used == 0) {
        input.remove_prefix(take);
        continue;
      }
      input.remove_prefix(used - before);
      std::string().swap(progress_->pending);
    }
    if (progress_->inFrame && progress_->frame.length == 0) endFrame(out);
  }
  if (finished_) std::string().swap(progress_->pending);
}

void FrameDecoder::endStream(std::uint16_t closeCode, std::string reason, std::vector<FrameEvent>& out) {
  out.push_back({FrameEvent::Kind::ProtocolError, Opcode::Close, std::move(reason), closeCode});
  finished_ = true;
  progress_->inFrame = false;
  std::string().swap(progress_->message);
  std::string().swap(progress_->control);
}

std::size_t FrameDecoder::decodeHeader(std::string_view data, std::vector<FrameEvent>& out) {
  if (data.size() < 2) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const bool fin = bytes[0] & kFinBit;
  const unsigned reserved = bytes[0] & kReservedBits;
  const std::uint8_t rawOpcode = bytes[0] & 0x0F;
  const bool masked = bytes[1] & kMaskBit;
  std::uint64_t length = bytes[1] & 0x7F;

  // Only the first frame of a data message may say it is deflated.
  const bool deflatedStart = inflate_ && reserved == kDeflatedBit &&
                             (rawOpcode == static_cast<std::uint8_t>(Opcode::Text) ||
                              rawOpcode == static_cast<std::uint8_t>(Opcode::Binary));
  if (reserved != 0 && !deflatedStart) {
    protocolError(fmt::format("unexpected reserved bits 0x{:x}", reserved), out);
    return 0;
  }
  if (!isKnown(rawOpcode)) {
    protocolError(fmt::format("unknown opcode {}", rawOpcode), out);
    return 0;
  }
  const auto opcode = static_cast<Opcode>(rawOpcode);
  if (isControl(opcode)) {
    if (length > kMaxControlPayload) {
      protocolError("control frame length > 125", out);
      return 0;
    }
    if (!fin) {
      protocolError("control frame not final", out);
      return 0;
    }
  } else if (opcode == Opcode::Continuation) {
    if (!progress_->inMessage) {
      protocolError("continuation after final message frame", out);
      return 0;
    }
  } else if (progress_->inMessage) {
    protocolError("message start before final message frame", out);
    return 0;
  }

  std::size_t headerSize = 2;
  if (length == 126) {
    if (data.size() < 4) return 0;
    length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    headerSize = 4;
  } else if (length == 127) {
    if (data.size() < 10) return 0;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
    headerSize = 10;
    if (length >> 63) {
      protocolError("invalid frame length", out);
      return 0;
    }
  }
  if (!masked) {
    protocolError("incorrect mask flag", out);
    return 0;
  }
  if (!isControl(opcode)) {
    // progress_->message never holds more than the bound, so the subtraction cannot wrap.
    const std::size_t taken = opcode == Opcode::Continuation ? progress_->message.size() : 0;
    if (length > maxMessageBytes_ - taken) {
      endStream(kCloseMessageTooBig, std::string(kReadLimitExceeded), out);
      return 0;
    }
  }
  if (data.size() < headerSize + 4) return 0;
  const unsigned char* key = bytes + headerSize;
  progress_->frame = Frame{fin, opcode, length, {key[0], key[1], key[2], key[3]}, 0};
  progress_->inFrame = true;
  if (opcode == Opcode::Text || opcode == Opcode::Binary) {
    progress_->inMessage = true;
    progress_->messageType = opcode;
    progress_->messageDeflated = deflatedStart;
  }
  return headerSize + 4;
}

std::size_t FrameDecoder::takePayload(std::string_view data, std::vector<FrameEvent>& out) {
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), progress_->frame.length - progress_->frame.received));
  // Grown as the bytes arrive, never to the length declared: a peer that
  // declares much and sends little costs only what it sent.
  std::string& target = isControl(progress_->frame.opcode) ? progress_->control : progress_->message;
  const std::size_t from = target.size();
  target.append(data.data(), take);
  unmask(target, from, progress_->frame.key, progress_->frame.received);
  progress_->frame.received += take;
  if (progress_->frame.received == progress_->frame.length) endFrame(out);
  return take;
}

void FrameDecoder::endFrame(std::vector<FrameEvent>& out) {
  progress_->inFrame = false;
  switch (progress_->frame.opcode) {
    case Opcode::Ping:
      out.push_back({FrameEvent::Kind::Ping, Opcode::Ping, std::move(progress_->control)});
      break;
    case Opcode::Pong:
      out.push_back({FrameEvent::Kind::Pong, Opcode::Pong, std::move(progress_->control)});
      break;
    case Opcode::Close: {
      const std::string& payload = progress_->control;
      if (payload.size() == 1) {
        protocolError("invalid close frame", out);
        break;
      }
      FrameEvent event{FrameEvent::Kind::Close, Opcode::Close, {}, kCloseNoStatus};
      if (payload.size() >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
        const auto code = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        if (!isValidReceivedCloseCode(code)) {
          protocolError("invalid close code", out);
          break;
        }
        std::string_view reason(payload.data() + 2, payload.size() - 2);
        if (!platform::IsValidUtf8(reason)) {
          protocolError("invalid utf8 payload in close frame", out);
          break;
        }
        event.closeCode = code;
        event.payload.assign(reason);
      }
      out.push_back(std::move(event));
      finished_ = true;
      break;
    }
    case Opcode::Text:
    case Opcode::Binary:
    case Opcode::Continuation:
      if (progress_->frame.fin) endMessage(out);
      break;
  }
  progress_->control.clear();
}

void FrameDecoder::endMessage(std::vector<FrameEvent>& out) {
  progress_->inMessage = false;
  if (progress_->messageDeflated) {
    std::string inflated;
    const Inflated outcome = InflateMessage(progress_->message, maxMessageBytes_, inflated);
    if (outcome == Inflated::TooBig) return endStream(kCloseMessageTooBig, std::string(kReadLimitExceeded), out);
    if (outcome == Inflated::Corrupt) return protocolError("invalid compressed data", out);
    progress_->message.swap(inflated);
  }
  out.push_back({FrameEvent::Kind::Message, progress_->messageType, std::move(progress_->message)});
  std::string().swap(progress_->message);
}

FrameHeader EncodeFrameHeader(Opcode opcode, std::uint64_t payloadLength, bool deflated) {
  FrameHeader header;
  header.bytes[0] = static_cast<unsigned char>(kFinBit | (deflated ? kDeflatedBit : 0) | static_cast<std::uint8_t>(opcode));
  if (payloadLength < 126) {
    header.bytes[1] = static_cast<unsigned char>(payloadLength);
    header.size = 2;
  } else if (payloadLength <= 0xFFFF) {
    header.bytes[1] = 126;
    header.bytes[2] = static_cast<unsigned char>(payloadLength >> 8);
    header.bytes[3] = static_cast<unsigned char>(payloadLength);
    header.size = 4;
  } else {
    header.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) header.bytes[2 + i] = static_cast<unsigned char>(payloadLength >> (56 - 8 * i));
    header.size = 10;
  }
  return header;
}

std::string CloseFramePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.reserve(2 + reason.size());
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return payload;
}

std::string_view CloseCodeName(std::uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

}  // namespace wsgate::platform::websocket
