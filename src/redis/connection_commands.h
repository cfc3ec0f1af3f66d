#pragma once
// The commands that Redis client libraries and redis-cli send on their own
// (health checks, connection names, database selection, command
// introspection, AUTH), answered as redis-server 7 answers them under RESP2.
// They concern the connection alone, so any handler's table can list them.
#include "redis/command_table.h"

#include <cstddef>

namespace wsgate::redis {

// The longest connection name or library name or version CLIENT stores.
inline constexpr std::size_t kMaxClientAttributeBytes = 256;

// PING [message]: PONG, or the message.
Call Ping(const Arguments& args, Client& client);
// ECHO message.
Call Echo(const Arguments& args, Client& client);
// CLIENT SETNAME | GETNAME | SETINFO | ID | INFO.
Call ClientCommand(const Arguments& args, Client& client);
// SELECT index: only database 0 exists.
Call Select(const Arguments& args, Client& client);
// COMMAND [COUNT | DOCS | INFO | LIST]: no command documented, so that
// redis-cli shows no hints rather than errors.
Call CommandIntrospection(const Arguments& args, Client& client);
// AUTH [username] password while no password is configured: refused, as by
// redis-server. With one, the server's password gate answers AUTH.
Call Auth(const Arguments& args, Client& client);

}  // namespace wsgate::redis
