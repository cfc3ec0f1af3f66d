#pragma once
// What the clients of one gateway share: the configuration it runs with,
// where their events go and the counters they add to. Held once by the
// registry; each client keeps a reference to it.
#include "platform/bytes.h"
#include "platform/fcgi/connection_pool_ref.h"
#include "proxy/config/config.h"
#include "proxy/figures/gateway_stats.h"
#include "redis/message_source.h"

#include <functional>
#include <memory>
#include <string>

namespace wsgate::proxy {

// Where client events are published (the control port's subscriptions).
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  // Publishes on `channelName` the event `makeEvent` makes, which it calls
  // only when the channel has a subscriber. The frames that carry the event
  // hold `companion`, when given, until each is written or dropped.
  virtual void PublishEvent(const std::string& channelName, const redis::MessageSource& makeEvent,
                            std::shared_ptr<const void> companion) = 0;
};

struct ClientContext {
  // The configuration now; a client reads the one it was admitted under
  // (ClientRequest::Config) for its whole life.
  const LiveConfig& config;
  EventPublisher& events;
  GatewayStats& stats;
  // The kept FastCGI connections; null when each message opens its own.
  platform::fcgi::ConnectionPool* fcgiConnections = nullptr;
};

}  // namespace wsgate::proxy
