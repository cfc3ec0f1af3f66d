#pragma once
// The events published when a WebSocket client connects and disconnects:
// the fields of a message event, with "type" and, for a disconnect, "reason"
// in place of the message.
#include "platform/bytes.h"
#include "proxy/message/rfc3339_time.h"

#include <string>

namespace wsgate::proxy {

struct ClientEvent {
  std::string Type;    // "connect" or "disconnect"
  std::string ID;      // the event's fresh random UUID text
  std::string UUID;
  std::string IP;
  std::string Port;
  std::string Vars;
  std::string Reason;  // a disconnect's reason; a connect has none
  EventTime Time;

  // The event as one JSON object. When it cannot be encoded, logs why and
  // returns empty bytes (never a null pointer).
  platform::Bytes Data() const;
};

}  // namespace wsgate::proxy
