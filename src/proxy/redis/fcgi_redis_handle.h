#pragma once
// The gateway's control handler: its operations are the control port's
// commands VERSION, NUMBER, DEL, SET, GROUP, SUBSCRIBE, PUBLISH and INFO, beside the
// connection commands that client libraries send; Publish is also how every
// client message reaches the subscribers of "*".
#include "platform/bytes.h"
#include "proxy/client/client_context.h"
#include "proxy/client/registry.h"
#include "proxy/cluster/cluster_bus.h"
#include "proxy/groups/client_groups.h"
#include "proxy/figures/gateway_figures.h"
#include "proxy/figures/gateway_info.h"
#include "proxy/figures/gateway_stats.h"
#include "redis/channel_writer.h"
#include "redis/client.h"
#include "redis/command_table.h"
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
  // `clients` and `groups` are where the commands act; they may be built
  // after the handler (they refer to each other), as long as no command runs before.
  FcgiRedisHandle(RequestClients& clients, ClientGroups& groups, GatewayStats& stats)
      : clients_(clients), groups_(groups), stats_(stats) {}

  // The control port's commands, each running the method of its name.
  redis::CommandTable Commands();

  // Called by Run when the service stops.
  void Shutdown();
  // Set by Run before the control server starts.
  void SetInfoSources(InfoSources sources) { infoSources_ = std::move(sources); }
  // Makes SET, DEL, NUMBER, PUBLISH and the client events act on the whole
  // cluster; set before the control server starts, or never.
  void SetCluster(ClusterBus* cluster) { cluster_ = cluster; }

  boost::asio::awaitable<redis::Outcome> Version();
  // The clients of this node, or of the cluster while it is linked.
  boost::asio::awaitable<redis::Outcome> Number();
  // Closes the client under `clientUUID`, or every client for "*"; answers
  // only once the closing here has returned. In a cluster, a UUID not found
  // here and "*" are sent on to the other nodes.
  boost::asio::awaitable<redis::Outcome> Del(std::string clientUUID);
  // Pushes to the client under `clientUUID`, or to every client for "*";
  // a dropped message is not an error. In a cluster, a UUID not found here
  // and "*" are sent on to the other nodes, without waiting for them.
  boost::asio::awaitable<redis::Outcome> Set(std::string clientUUID, platform::Bytes message);
  // A SUBSCRIBE that would take the connection past max_subscriptions
  // channels is refused whole, and its earlier subscriptions stay.
  boost::asio::awaitable<redis::Outcome> Subscribe(redis::Client& client, std::vector<platform::Bytes> channelNames);
  // Queues the message for every writer of the channel; the count of those
  // that took it. In a cluster, the other nodes publish it
  // to their own subscribers, who are not in the count.
  boost::asio::awaitable<redis::Outcome> Publish(std::string channelName, platform::Bytes message);
  // The sections of the gateway's state that `sections` names (all when none).
  boost::asio::awaitable<redis::Outcome> Info(std::vector<std::string> sections);
  // The figures INFO and the metrics report, read now; `controlServer` may be null.
  GatewayFigures ReadFigures(const redis::Server* controlServer);
  // The client events' way in: the event is made only when the channel has a subscriber.
  void PublishEvent(const std::string& channelName, const redis::MessageSource& makeEvent,
                    std::shared_ptr<const void> companion) override;

 private:
  // Whether subscribing `channelNames` takes the connection past max_subscriptions.
  bool passesMaxSubscriptions(const redis::Client& client, const std::vector<platform::Bytes>& channelNames) const;

  RequestClients& clients_;
  ClientGroups& groups_;
  GatewayStats& stats_;
  InfoSources infoSources_;
  ClusterBus* cluster_ = nullptr;
};

}  // namespace wsgate::proxy
