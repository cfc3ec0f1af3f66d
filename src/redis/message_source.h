#pragma once
// How a publisher hands over a message: as pieces (piece_source.h), made
// only once there is a subscriber to take them, which each subscriber's
// connection writes one piece at a time, so a large message derived from
// another (an event escaping a client's message) is never held whole. Pure:
// safe from any thread.
#include "platform/bytes.h"
#include "platform/piece_source.h"

#include <functional>
#include <memory>

namespace wsgate::redis {

// The message's pieces; null or empty when it cannot be made.
using MessageSource = std::function<platform::SharedPieces()>;

// A MessageSource for a message that is already made.
inline MessageSource MadeMessage(platform::Bytes message) {
  return [message = std::move(message)] { return std::make_shared<const platform::BytesPieces>(message); };
}

}  // namespace wsgate::redis
