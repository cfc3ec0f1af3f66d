#pragma once
// What happens to each text message a client sends. Made once per connection
// by the inbound pump, so per-connection state is built once and reused.
#include "platform/bytes.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace wsgate::proxy {

class Client;

class MessagePipeline {
 public:
  // `vars` is the connection's final query; `ip` and `port` the peer's address parts.
  MessagePipeline(Client& client, std::string vars, std::string ip, std::string port);

  // Takes one text message, in arrival order; the next message is read only
  // after this returns. Returns false to end the connection.
  boost::asio::awaitable<bool> Handle(platform::Bytes message);

 private:
  Client& client_;
  std::string vars_;
  std::string ip_;
  std::string port_;
};

}  // namespace wsgate::proxy
