#pragma once
// What a client id must be. It reaches the application's CGI environment,
// where PHP cuts a variable at NUL, and every event, log line and control
// command that names the client: it must be text, free of control bytes.
// Pure; any thread.
#include <cstddef>
#include <optional>
#include <string_view>

namespace wsgate::proxy {

// Why `id` (the decoded uuid query value) is refused, as a short reason
// ("client id holds a control byte", "client id is not valid UTF-8");
// nothing when it is taken.
std::optional<std::string_view> ClientIdFault(std::string_view id);

// Long enough for any user id or UUID, short enough for a log line.
inline constexpr std::size_t kMaxClientIdBytes = 256;

// Whether an id given by someone else (the application's answer) is taken:
// 1 to kMaxClientIdBytes bytes with no fault, and no C1 control either.
bool IsValidClientId(std::string_view id);

}  // namespace wsgate::proxy
