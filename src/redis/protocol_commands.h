#pragma once
// Commands about the protocol itself rather than any handler's work, which
// every handler's table takes in as they are.
#include "redis/command_table.h"
#include "redis/reply.h"

#include <cstddef>
#include <optional>
#include <string>

namespace wsgate::redis {

// HELLO [protover [AUTH username password] [SETNAME clientname]]: chooses the
// connection's protocol (2 or 3), names the connection as CLIENT SETNAME
// does, and describes the server, as redis-server does. `serverVersion` is what the reply gives as the version.
Command helloCommand(std::string serverVersion);

// The index of the word AUTH among HELLO's arguments, when the option is
// there with its user name and password after it.
std::optional<std::size_t> FindHelloAuth(const Arguments& args);

// HELLO's answer: server, version, proto, id, mode, role and modules, as an
// array of alternating fields and values under RESP2 and a map under RESP3.
class HelloReply final : public ReplyWriter {
 public:
  HelloReply(std::string serverVersion, Protocol protocol, ConnectionId id);
  WriteResult WriteTo(Sink& w) const override;

 private:
  ValueList fields_;  // every field and value but the empty modules list
};

}  // namespace wsgate::redis
