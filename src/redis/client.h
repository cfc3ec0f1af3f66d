#pragma once
// The connection record: one per control connection, handed to every command
// of that connection.
#include "redis/protocol.h"
#include "redis/subscriptions.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace wsgate::redis {

class Connection;
class SubscriptionTable;

// Names one control connection for the life of the process. Peer addresses
// cannot: every peer of a Unix-domain socket has the same one.
using ConnectionId = std::uint64_t;

struct Client {
  std::shared_ptr<Connection> Conn;
  std::int64_t DB = 0;
  std::chrono::system_clock::time_point Time;
  std::string Host;
  // Chosen by HELLO; the replies of the connection are encoded in it.
  Protocol Proto = Protocol::Resp2;
  // Set by a command that subscribes the connection, together with the
  // subscription table that now holds it.
  bool UseSubscribe = false;
  SubscriptionTable* Table = nullptr;
  // What CLIENT SETNAME and CLIENT SETINFO stored; empty when unset.
  std::string Name{};
  std::string LibName{};
  std::string LibVer{};
  Subscriptions Subscribed{};
  // Set once the connection has given the control port's password, when one is set.
  bool Authenticated = false;
  // The wrong passwords the connection gave.
  unsigned FailedAuths = 0;
};

}  // namespace wsgate::redis
