#pragma once
// How a publisher hands over a message: by writing it into the buffer of the
// frame that carries it, so a large message is never held twice (as itself
// and inside its frame). Pure: safe from any thread.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace wsgate::redis {

// Appends the message to `out`, or nothing when it cannot be made, having
// first reserved room in `out` for the message and `trailer` bytes after it:
// the frame around the message is then never grown by a copy.
using MessageWriter = std::function<void(std::string& out, std::size_t trailer)>;

// A MessageWriter's work for a message that is already made.
inline void AppendMessage(std::string& out, std::string_view message, std::size_t trailer) {
  out.reserve(out.size() + message.size() + trailer);
  out.append(message);
}

}  // namespace wsgate::redis
