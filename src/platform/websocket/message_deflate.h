#pragma once
// Whole-message compression as permessage-deflate sends it with no context
// takeover on either side: raw deflate, sync-flushed, without the final
// 00 00 ff ff. Each thread keeps its own zlib streams, reset for every
// message, so no connection holds compression state. Any thread.
#include "platform/bytes.h"
#include "platform/websocket/frame.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace wsgate::platform::websocket {

// The message's deflated payload, for a peer whose inflate window is 2^windowBits bytes.
std::string DeflateMessage(std::string_view message, int windowBits);

enum class Inflated { Whole, TooBig, Corrupt };
// Inflates a message's payload into `out` (emptied first). The output grows
// in bounded steps and stops once it would pass `maxBytes`: TooBig, and no
// more is inflated. Corrupt: the payload is not a deflate stream.
Inflated InflateMessage(std::string_view payload, std::size_t maxBytes, std::string& out);

// One message for one or many connections: its plain bytes, and its
// deflated payload for each window, made once on the first need and then
// shared by every connection that agreed to that window. Any thread.
class OutgoingMessage {
 public:
  explicit OutgoingMessage(Bytes plain, Opcode opcode = Opcode::Text) : plain_(std::move(plain)), opcode_(opcode) {}

  const Bytes& Plain() const { return plain_; }
  Opcode Type() const { return opcode_; }
  const Bytes& Deflated(int windowBits) const;

 private:
  Bytes plain_;
  Opcode opcode_;
  // One per window from 8 to 15 bits.
  mutable std::array<std::once_flag, 8> made_;
  mutable std::array<Bytes, 8> deflated_;
};

}  // namespace wsgate::platform::websocket
