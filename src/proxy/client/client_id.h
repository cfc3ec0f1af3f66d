#pragma once
// Whether a client id (the decoded uuid query value) can be taken. It reaches
// the application's CGI environment, where PHP cuts a variable at NUL, and
// every event and log line of the client: it must be text, free of control
// bytes. Pure; any thread.
#include <optional>
#include <string_view>

namespace wsgate::proxy {

// Why `id` is refused, as a short reason ("client id holds a control byte",
// "client id is not valid UTF-8"); nothing when it is taken.
std::optional<std::string_view> ClientIdFault(std::string_view id);

}  // namespace wsgate::proxy
