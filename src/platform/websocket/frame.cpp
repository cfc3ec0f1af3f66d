#include "platform/websocket/frame.h"

#include "platform/utf8.h"

#include <fmt/format.h>

namespace wsgate::platform::websocket {
namespace {

constexpr unsigned char kFinBit = 0x80;
constexpr unsigned char kReservedBits = 0x70;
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

void unmask(std::string& payload, const unsigned char* key) {
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
}

}  // namespace

void FrameDecoder::Feed(std::string_view input, std::vector<FrameEvent>& out) {
  if (finished_) return;
  std::string_view data = input;
  if (!pending_.empty()) {
    pending_.append(input);
    data = pending_;
  }
  std::size_t offset = 0;
  while (!finished_ && offset < data.size()) {
    std::size_t used = decodeFrame(data.substr(offset), out);
    if (used == 0) break;
    offset += used;
  }
  if (finished_ || offset == data.size()) {
    std::string().swap(pending_);  // an idle connection keeps no buffer
  } else if (pending_.empty()) {
    pending_.assign(data.substr(offset));
  } else {
    pending_.erase(0, offset);
  }
}

void FrameDecoder::protocolError(std::string reason, std::vector<FrameEvent>& out) {
  out.push_back({FrameEvent::Kind::ProtocolError, Opcode::Close, std::move(reason), kCloseProtocolError});
  finished_ = true;
  std::string().swap(message_);
}

std::size_t FrameDecoder::decodeFrame(std::string_view data, std::vector<FrameEvent>& out) {
  if (data.size() < 2) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const bool fin = bytes[0] & kFinBit;
  const unsigned reserved = bytes[0] & kReservedBits;
  const std::uint8_t rawOpcode = bytes[0] & 0x0F;
  const bool masked = bytes[1] & kMaskBit;
  std::uint64_t length = bytes[1] & 0x7F;

  if (reserved != 0) {
    protocolError(fmt::format("unexpected reserved bits 0x{:x}", reserved), out);
    return data.size();
  }
  if (!isKnown(rawOpcode)) {
    protocolError(fmt::format("unknown opcode {}", rawOpcode), out);
    return data.size();
  }
  const auto opcode = static_cast<Opcode>(rawOpcode);
  if (isControl(opcode)) {
    if (length > kMaxControlPayload) {
      protocolError("control frame length > 125", out);
      return data.size();
    }
    if (!fin) {
      protocolError("control frame not final", out);
      return data.size();
    }
  } else if (opcode == Opcode::Continuation) {
    if (!inMessage_) {
      protocolError("continuation after final message frame", out);
      return data.size();
    }
  } else if (inMessage_) {
    protocolError("message start before final message frame", out);
    return data.size();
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
      return data.size();
    }
  }
  if (!masked) {
    protocolError("incorrect mask flag", out);
    return data.size();
  }
  headerSize += 4;
  // Compared without adding to `length`, which the peer chose.
  if (data.size() < headerSize || data.size() - headerSize < length) return 0;
  const unsigned char* key = bytes + headerSize - 4;
  std::string payload(data.substr(headerSize, static_cast<std::size_t>(length)));
  unmask(payload, key);
  const std::size_t used = headerSize + static_cast<std::size_t>(length);

  switch (opcode) {
    case Opcode::Ping:
      out.push_back({FrameEvent::Kind::Ping, opcode, std::move(payload)});
      break;
    case Opcode::Pong:
      out.push_back({FrameEvent::Kind::Pong, opcode, std::move(payload)});
      break;
    case Opcode::Close: {
      if (payload.size() == 1) {
        protocolError("invalid close frame", out);
        break;
      }
      FrameEvent event{FrameEvent::Kind::Close, opcode, {}, kCloseNoStatus};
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
      if (fin) {
        out.push_back({FrameEvent::Kind::Message, opcode, std::move(payload)});
      } else {
        inMessage_ = true;
        messageType_ = opcode;
        message_ = std::move(payload);
      }
      break;
    case Opcode::Continuation:
      message_.append(payload);
      if (fin) {
        inMessage_ = false;
        out.push_back({FrameEvent::Kind::Message, messageType_, std::move(message_)});
        std::string().swap(message_);
      }
      break;
  }
  return used;
}

FrameHeader EncodeFrameHeader(Opcode opcode, std::uint64_t payloadLength) {
  FrameHeader header;
  header.bytes[0] = static_cast<unsigned char>(kFinBit | static_cast<std::uint8_t>(opcode));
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
