#pragma once
// The commands that Redis client libraries and redis-cli send on their own
// (connection names, database selection, command introspection, ECHO),
// answered as redis-server 7 answers them under RESP2. They concern the
// connection alone, so any handler's table can list them. PING and AUTH are
// the server's own rows (server_commands.h).
#include "redis/command_table.h"

#include <cstddef>
#include <string_view>

namespace wsgate::redis {

// The longest connection name or library name or version CLIENT stores.
inline constexpr std::size_t kMaxClientAttributeBytes = 256;

// Why `name` cannot name a connection, or null: too long, or not one word
// of printable ASCII (CLIENT INFO separates its fields by spaces).
const ErrorReply* clientNameError(std::string_view name);

// redis-server's refusals of a command with subcommands: a subcommand it
// does not know (quoted, cut and kept on one line), and one with the wrong
// number of arguments; `command` as the peer should write it, in capitals
// for the first, lower-case for the second.
Call unknownSubcommand(std::string_view subcommand, std::string_view command);
Call wrongSubcommandArity(std::string_view command, std::string_view subcommand);

// ECHO message; its row refuses a request without the message.
Call Echo(const Arguments& args, Client& client);
// CLIENT SETNAME | GETNAME | SETINFO | ID | INFO.
Call ClientCommand(const Arguments& args, Client& client);
// SELECT index: only database 0 exists.
Call Select(const Arguments& args, Client& client);
// COMMAND [COUNT | DOCS | INFO | LIST]: no command documented, so that
// redis-cli shows no hints rather than errors.
Call CommandIntrospection(const Arguments& args, Client& client);

}  // namespace wsgate::redis
