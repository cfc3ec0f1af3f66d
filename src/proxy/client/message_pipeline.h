#pragma once
// What happens to each text message a client sends: it is published as an
// event on channel "*" and, with a script configured, forwarded to the
// FastCGI application, whose answer is pushed back to the client; and the
// application's connect call, which comes before the first message. Made by
// the inbound pump for each run of messages, so an idle client keeps no event
// record; the CGI environment, dearer to build, is the client's, built once.
#include "platform/bytes.h"
#include "proxy/client/cgi_environment.h"
#include "proxy/client/connect_groups.h"
#include "proxy/client/presence_event.h"
#include "proxy/message/pub_sub_message.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace wsgate::proxy {

class Client;

// How a message, or the connect call, went: on, or why the client ends.
enum class PipelineOutcome {
  Done,               // the next message may be read
  ApplicationFailed,  // the FastCGI call failed
  AnswerRefused,      // the client did not take the application's answer
  EventBacklog,       // the client's events wait for the subscribers past its bound
};

class MessagePipeline {
 public:
  // `identity` is what the client's events say of it; `env` the client's
  // CGI environment, null unless a script is configured.
  MessagePipeline(Client& client, ClientIdentity identity, CgiEnvironment* env);

  // Takes one text message, in arrival order; the next message is read only
  // after this returns. Anything but Done ends the connection.
  boost::asio::awaitable<PipelineOutcome> Handle(platform::Bytes message);

  // The connect call, when the application is to be told of connects: made
  // before the first message is read; its answer, unless empty, is pushed
  // to the client, and its X-Wsgate-Groups header goes to `groups`.
  // Anything but Done ends the connection.
  boost::asio::awaitable<PipelineOutcome> Connect(ConnectGroups& groups);

 private:
  boost::asio::awaitable<PipelineOutcome> forward(const platform::Bytes& message);
  // Calls the application and pushes its answer, unless it is empty and
  // `pushEmpty` is false; the answer's header block goes to `headers` when given.
  boost::asio::awaitable<PipelineOutcome> callAndPush(const CgiEnvironment& env, platform::Bytes body,
                                                      bool pushEmpty, platform::fcgi::CgiHeaders* headers = nullptr);

  Client& client_;
  PubSubMessage pubSubMessage_;
  // Set only when a script is configured: then every message is forwarded.
  CgiEnvironment* env_;
};

}  // namespace wsgate::proxy
