#pragma once
// Base of command handlers: the subscription table that SUBSCRIBE fills and
// PUBLISH reads. A handler type derives from RedisHandler and writes out its
// command table (command_table.h) in a Commands() of its own.
#include "platform/bytes.h"
#include "redis/client.h"
#include "redis/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace wsgate::redis {

class ChannelWriter;
class MultiChannelWriter;

// Channel name to its writers, in the order they subscribed.
using HashSubChannels = std::unordered_map<std::string, std::vector<std::shared_ptr<ChannelWriter>>>;

class RedisHandler {
 public:
  RedisHandler() = default;
  RedisHandler(const RedisHandler&) = delete;
  RedisHandler& operator=(const RedisHandler&) = delete;
  virtual ~RedisHandler() = default;

  // Creates the subscription table.
  void Initiation();
  // Drops every writer of the connection `connection`.
  bool ClearSubscribe(ConnectionId connection);

  // Appends a writer to its channel's list under the table lock.
  void AddChannelWriter(std::shared_ptr<ChannelWriter> writer);
  // Takes these writers out of their channels' lists under the table lock.
  void RemoveChannelWriters(const std::vector<std::shared_ptr<ChannelWriter>>& writers);
  // Subscribes the connection of `client` to each channel, in order: one
  // writer per channel, confirming with "subscribe", the name and 1; on a
  // connection that is subscribed already, with the number of its channels
  // instead of 1. Marks the connection so that its end clears the
  // subscriptions.
  std::shared_ptr<MultiChannelWriter> SubscribeChannels(Client& client, const std::vector<platform::Bytes>& channelNames);
  // Queues the message for every writer of the channel, logging each one
  // that fails (ended, or past its bound); an empty message goes nowhere.
  // Returns how many writers took it.
  std::int64_t PublishToChannel(const std::string& channelName, const platform::Bytes& message);
  // The same, with the message made by `makeMessage` only when the channel
  // has a writer: a message nobody would receive is never built. The frames
  // queued hold `companion`, when given, until each is written or dropped.
  std::int64_t PublishToChannel(const std::string& channelName,
                                const std::function<platform::Bytes()>& makeMessage,
                                std::shared_ptr<const void> companion = nullptr);
  // Runs f(table) under the table lock. f must not suspend.
  template <class F>
  decltype(auto) WithSubChannels(F&& f) {
    std::lock_guard lock(subChannelsLock_);
    if (!SubChannels) SubChannels.emplace();
    return f(*SubChannels);
  }

  std::optional<HashSubChannels> SubChannels;

 private:
  std::mutex subChannelsLock_;
};

}  // namespace wsgate::redis
