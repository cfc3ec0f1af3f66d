#pragma once
// The event published to control subscribers for every text message a
// WebSocket client sends.
#include "platform/bytes.h"
#include "platform/piece_source.h"
#include "proxy/message/rfc3339_time.h"

#include <cstddef>
#include <string>

namespace wsgate::proxy {

// One record per connection: UUID, IP, Port and Vars are set once, the rest
// by UpdateMessage for every message.
struct PubSubMessage {
  std::string ID;
  std::string UUID;
  std::string IP;
  std::string Port;
  std::string Vars;
  platform::Bytes Message;
  EventTime Time;

  // Takes a new message: `id` is the event's fresh random UUID text, made by
  // the caller; the time is now.
  void UpdateMessage(platform::Bytes message, std::string id);

  // The record as one JSON object. When it cannot be encoded, logs why and
  // returns empty bytes (never a null pointer).
  platform::Bytes Data() const;
  // The same JSON object as pieces that hold the message and escape it as
  // they are written (EventPieces); null when it cannot be encoded.
  platform::SharedPieces Pieces() const;
};

}  // namespace wsgate::proxy
