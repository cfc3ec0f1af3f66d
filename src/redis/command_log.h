#pragma once
// How a control command shows in the log: the line of every request as it
// arrives, and the line of a command whose handler accepted its arguments.
// Credentials are masked by the row's flags alone, so both lines mask alike.
// Safe from any thread.
#include "redis/command_table.h"
#include "redis/request.h"

#include <cstddef>

namespace wsgate::redis {

// Where the credentials begin among `args` for a row with `flags`: every
// argument from there on is one (all of a kSecretArguments row's, all after
// the word AUTH of a kAuthOption row's); args.size() when there is none.
std::size_t FirstSecretArgument(CommandFlags flags, const Arguments& args);

// "<host> command <name> args [<a> <b> ...]", before any check.
void logRequest(const Request& request, CommandFlags flags);
// "<host> "<name>" "<a>" "<b>" ...", once the handler accepted the arguments.
void logCommand(const Request& request, CommandFlags flags);

}  // namespace wsgate::redis
