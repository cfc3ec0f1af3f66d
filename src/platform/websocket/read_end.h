#pragma once
// How a connection's reading ended, as a type: the code that decides on it
// (why a client left) switches over the end; the text is for the log only.
// Plain values, copied between threads freely.
#include <cstdint>
#include <string>

namespace wsgate::platform::websocket {

enum class ReadEnd {
  ClosedByPeer,   // a close frame came (its status in closeCode), or the socket ended (1006)
  ProtocolError,  // the peer broke the protocol; answered with closeCode
  TooLarge,       // a message passed maxMessageBytes; answered with 1009
  TimedOut,       // the read deadline passed
  IoError,        // the socket failed, or an answer or the pong handler did
  Cancelled,      // the server ended the read (CancelRead)
  OverBound,      // the answers to the peer's pings passed the outbound queue's bound
};

struct ReadFailure {
  ReadEnd end = ReadEnd::IoError;
  // ClosedByPeer: the peer's status, kCloseNoStatus when it sent none and
  // kCloseAbnormal when the socket ended; ProtocolError and TooLarge: the
  // status answered with; otherwise 0.
  std::uint16_t closeCode = 0;
  std::string text;
};

}  // namespace wsgate::platform::websocket
