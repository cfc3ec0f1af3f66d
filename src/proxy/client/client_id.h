#pragma once
// What a client id given by someone else (the application's answer) must be:
// it names the client in log lines, events and control commands.
#include <cstddef>
#include <string_view>

namespace wsgate::proxy {

// Long enough for any user id or UUID, short enough for a log line.
inline constexpr std::size_t kMaxClientIdBytes = 256;

// 1 to kMaxClientIdBytes bytes of valid UTF-8 without control characters (C0, DEL, C1).
bool IsValidClientId(std::string_view id);

}  // namespace wsgate::proxy
