#pragma once
// The gateway's control handler: its operations are the control port's
// commands VERSION, NUMBER, DEL, SET, SUBSCRIBE, PUBLISH and INFO, beside the
// connection commands that client libraries send; Publish is also how every
// client message reaches the subscribers of "*".
#include "platform/bytes.h"
#include "proxy/client/client_context.h"
#include "proxy/client/registry.h"
#include "proxy/client/gateway_stats.h"
#include "proxy/redis/gateway_info.h"
#include "redis/channel_writer.h"
#include "redis/client.h"
#include "redis/command_table.h"
#include "redis/error.h"
#include "redis/handler.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

namespace wsgate::proxy {

// The one error a command of this handler returns.
extern const std::string ERR_PARAMS;

class FcgiRedisHandle : public redis::RedisHandler, public EventPublisher {
 public:
  // `clients` is where the commands act; it may be built after the handler
  // (the two refer to each other), as long as no command runs before.
  FcgiRedisHandle(RequestClients& clients, GatewayStats& stats) : clients_(clients), stats_(stats) {}

  // The control port's commands, each running the method of its name.
  redis::CommandTable Commands();

  // Lifecycle hooks, called by Run: Init before the control server is
  // built, Shutdown when the service stops.
  redis::Error Init();
  void Shutdown();
  // Set by Run before the control server starts.
  void SetInfoSources(InfoSources sources) { infoSources_ = std::move(sources); }

  boost::asio::awaitable<redis::Outcome> Version();
  boost::asio::awaitable<redis::Outcome> Number();
  // Closes the client under `clientUUID`, or every client for "*"; answers
  // only once the closing has returned.
  boost::asio::awaitable<redis::Outcome> Del(std::string clientUUID);
  // Pushes to the client under `clientUUID`, or to every client for "*";
  // a dropped message is not an error.
  boost::asio::awaitable<redis::Outcome> Set(std::string clientUUID, platform::Bytes message);
  boost::asio::awaitable<redis::Outcome> Subscribe(redis::Client& client, std::vector<platform::Bytes> channelNames);
  // Hands the message to every writer of the channel that is waiting for one;
  // the count of those that took it.
  boost::asio::awaitable<redis::Outcome> Publish(std::string channelName, platform::Bytes message);
  // The sections of the gateway's state that `sections` names (all when none).
  boost::asio::awaitable<redis::Outcome> Info(std::vector<std::string> sections);
  // The client events' way in: the event is made only when the channel has a subscriber.
  void PublishEvent(const std::string& channelName, const std::function<platform::Bytes()>& makeEvent) override;

 private:
  RequestClients& clients_;
  GatewayStats& stats_;
  InfoSources infoSources_;
};

}  // namespace wsgate::proxy
