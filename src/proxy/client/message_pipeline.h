#pragma once
// What happens to each text message a client sends: it is published as an
// event on channel "*" and, with a script configured, forwarded to the
// FastCGI application, whose answer is pushed back to the client; and the
// application's connect call, which comes before the first message. Made by
// the inbound pump for each run of messages, so an idle client keeps no event
// record; the CGI environment, dearer to build, is the client's, built once.
#include "platform/bytes.h"
#include "proxy/client/cgi_environment.h"
#include "proxy/client/lifecycle_events.h"
#include "proxy/message/pub_sub_message.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace wsgate::proxy {

class Client;

class MessagePipeline {
 public:
  // `identity` is what the client's events say of it; `env` the client's
  // CGI environment, null unless a script is configured.
  MessagePipeline(Client& client, ClientIdentity identity, CgiEnvironment* env);

  // Takes one text message, in arrival order; the next message is read only
  // after this returns. Returns false to end the connection.
  boost::asio::awaitable<bool> Handle(platform::Bytes message);

  // The connect call, when the application is to be told of connects: made
  // before the first message is read; its answer, unless empty, is pushed
  // to the client. Returns false to end the connection.
  boost::asio::awaitable<bool> Connect();

 private:
  boost::asio::awaitable<bool> forward(const platform::Bytes& message);
  // The application's answer, or nothing after a failure, which ends the client.
  boost::asio::awaitable<std::optional<platform::Bytes>> call(const CgiEnvironment& env, platform::Bytes body);
  // False when the client did not take the answer.
  bool push(platform::Bytes answer);

  Client& client_;
  PubSubMessage pubSubMessage_;
  // Set only when a script is configured: then every message is forwarded.
  CgiEnvironment* env_;
};

}  // namespace wsgate::proxy
