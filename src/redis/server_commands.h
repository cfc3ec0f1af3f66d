#pragma once
// The commands the control server answers itself, whatever its handler:
// QUIT and UNSUBSCRIBE on any connection, and on a subscribed connection
// PING and the refusal of what a subscriber may not send, as redis-server
// answers them.
#include "redis/client.h"
#include "redis/outcome.h"
#include "redis/request.h"

#include <optional>

namespace wsgate::redis {

// The server's own answer to `request`, or nothing when the handler's
// command table answers it.
std::optional<Outcome> serverCommand(const Request& request, Client& client);

}  // namespace wsgate::redis
