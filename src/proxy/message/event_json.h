#pragma once
// The one JSON encoder of the events control subscribers receive. Every
// record starts with its client's fields and ends with its time; what lies
// between is the record's kind, given as data:
//   a message event:  "message"
//   a connect event:  "type"
//   a disconnect:     "type", "reason"
//   a group join:     "type", "group"
//   a group leave:    "type", "group", "reason"
// Pure: safe from any thread.
#include "platform/bytes.h"
#include "platform/piece_source.h"
#include "proxy/message/rfc3339_time.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace wsgate::proxy {

// One member that the record's kind adds, in the order given.
struct EventMember {
  std::string_view key;
  std::string_view value;
};

struct EventRecord {
  std::string_view id;  // the event's fresh random UUID text
  std::string_view uuid;
  std::string_view ip;
  std::string_view port;
  std::string_view vars;
  std::span<const EventMember> kindMembers;
  EventTime time;
};

// The record as one JSON object of strings, appended to `out` once room for
// it and `trailer` more bytes is reserved there. When its time has no RFC
// 3339 text, logs why and appends nothing.
void AppendEvent(std::string& out, const EventRecord& record, std::size_t trailer = 0);
// The same as pieces, with `lastValue` as the value of the record's last kind
// member (whose own value is not read): escaped piece by piece as the pieces
// are written, so only `lastValue` itself, which the pieces hold, is ever
// whole. Null when AppendEvent appends nothing.
platform::SharedPieces EventPieces(const EventRecord& record, platform::Bytes lastValue);
// The same as bytes of their own; empty bytes (never a null pointer) when
// AppendEvent appends nothing.
platform::Bytes EncodeEvent(const EventRecord& record);

}  // namespace wsgate::proxy
