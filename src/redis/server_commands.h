#pragma once
// The rows the control server lists itself, whatever its handler: AUTH,
// which checks the server's password; PING, which a subscriber may send
// too; QUIT; and UNSUBSCRIBE. They answer as redis-server does.
#include "redis/command_table.h"

namespace wsgate::redis {

class PasswordGate;

// The server's rows; AUTH checks passwords with `gate`, which must outlive them.
CommandTable serverCommands(const PasswordGate& gate);

}  // namespace wsgate::redis
