#pragma once
// The events published when a WebSocket client connects, disconnects, joins
// a group or leaves one: the fields of a message event, with "type", a
// group event's "group" and, for a disconnect or a leave, "reason" in place
// of the message.
#include "platform/bytes.h"
#include "proxy/message/rfc3339_time.h"

#include <string>

namespace wsgate::proxy {

struct ClientEvent {
  std::string Type;    // "connect", "disconnect", "join" or "leave"
  std::string ID;      // the event's fresh random UUID text
  std::string UUID;
  std::string IP;
  std::string Port;
  std::string Vars;
  std::string Group;   // a join's or leave's group; the others have none
  std::string Reason;  // a disconnect's or leave's reason; the others have none
  EventTime Time;

  // The event as one JSON object. When it cannot be encoded, logs why and
  // returns empty bytes (never a null pointer).
  platform::Bytes Data() const;
};

}  // namespace wsgate::proxy
