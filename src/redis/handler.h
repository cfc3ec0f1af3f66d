#pragma once
// Base of command handlers. A handler type derives from RedisHandler, adds
// its operations and lists them in a static Operations(); the base's own
// operations are listed by the server and kept out of the command table by
// the shield set that Initiation fills.
#include "platform/bytes.h"
#include "redis/client.h"
#include "redis/error.h"

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wsgate::redis {

class ChannelWriter;
class MultiChannelWriter;

// Channel name to its writers, in the order they subscribed.
using HashSubChannels = std::unordered_map<std::string, std::vector<std::shared_ptr<ChannelWriter>>>;
using ConfigMap = std::unordered_map<std::string, std::any>;

// One entry of a handler's operation list: its declared name and the member.
template <class Method>
struct Op {
  const char* name;
  Method method;
};
template <class Method>
Op(const char*, Method) -> Op<Method>;

class RedisHandler {
 public:
  RedisHandler() = default;
  RedisHandler(const RedisHandler&) = delete;
  RedisHandler& operator=(const RedisHandler&) = delete;
  virtual ~RedisHandler() = default;

  // Creates the subscription table and shields the management operations.
  bool Initiation();
  RedisHandler& SetShield(std::string name);
  RedisHandler& SetConfig(std::shared_ptr<ConfigMap> config);
  bool CheckShield(const std::string& name) const;
  // Drops every writer of the connection `connection`.
  bool ClearSubscribe(ConnectionId connection);

  // Appends a writer to its channel's list under the table lock.
  void AddChannelWriter(std::shared_ptr<ChannelWriter> writer);
  // Subscribes the connection of `client` to each channel, in order: one
  // writer per channel, confirming with "subscribe", the name and 1. Marks
  // the connection so that its end clears the subscriptions.
  std::shared_ptr<MultiChannelWriter> SubscribeChannels(Client& client, const std::vector<platform::Bytes>& channelNames);
  // Hands the message to every writer of the channel that waits at this
  // instant, under the table lock, logging each failed hand-off; an empty
  // message goes nowhere. Returns how many writers took it.
  std::int64_t PublishToChannel(const std::string& channelName, const platform::Bytes& message);
  // The same, with the message made by `makeMessage` only when the channel
  // has a writer: a message nobody would receive is never built.
  std::int64_t PublishToChannel(const std::string& channelName,
                                const std::function<platform::Bytes()>& makeMessage);
  // Runs f(table) under the table lock. f must not suspend.
  template <class F>
  decltype(auto) WithSubChannels(F&& f) {
    std::lock_guard lock(subChannelsLock_);
    if (!SubChannels) SubChannels.emplace();
    return f(*SubChannels);
  }

  // The base's public operations, as a handler lists its own.
  static auto BaseOperations() {
    return std::tuple{Op{"CheckShield", &RedisHandler::CheckShield},
                      Op{"ClearSubscribe", &RedisHandler::ClearSubscribe},
                      Op{"Initiation", &RedisHandler::Initiation},
                      Op{"SetConfig", &RedisHandler::SetConfig},
                      Op{"SetShield", &RedisHandler::SetShield}};
  }

  std::optional<std::unordered_set<std::string>> Shield;
  std::shared_ptr<ConfigMap> Config;
  std::optional<HashSubChannels> SubChannels;

 private:
  std::mutex subChannelsLock_;
};

}  // namespace wsgate::redis
