#pragma once
// One frame of a connection's outbound queue (outbound_queue.h). A value:
// whoever holds one owns it.
#include "platform/bytes.h"
#include "platform/piece_source.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace wsgate::platform {

// A few bytes of framing the protocol puts before the payload (none for a
// frame encoded whole), the shared payload, and after it, when given, shared
// pieces that are made as they are written.
struct OutboundFrame {
  static constexpr std::size_t kMaxHead = 14;
  std::array<char, kMaxHead> head{};
  std::uint8_t headSize = 0;
  Bytes payload = nullptr;
  SharedPieces pieces = nullptr;

  std::size_t size() const {
    return headSize + (payload ? payload->size() : 0) + (pieces ? pieces->Size() : 0);
  }
};

}  // namespace wsgate::platform
