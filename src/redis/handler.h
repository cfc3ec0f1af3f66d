#pragma once
// Base of command handlers: the subscription table that SUBSCRIBE fills and
// PUBLISH reads. A handler type derives from RedisHandler and writes out its
// command table (command_table.h) in a Commands() of its own. The table is
// ready from construction; every member may be called from any thread.
#include "platform/bytes.h"
#include "redis/client.h"
#include "redis/message_source.h"
#include "redis/subscription_table.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wsgate::redis {

class MultiChannelWriter;

class RedisHandler {
 public:
  RedisHandler() = default;
  RedisHandler(const RedisHandler&) = delete;
  RedisHandler& operator=(const RedisHandler&) = delete;
  virtual ~RedisHandler() = default;

  SubscriptionTable& Channels() { return channels_; }
  const SubscriptionTable& Channels() const { return channels_; }

  // Subscribes the connection of `client` to each channel, in order: one
  // writer per channel it did not have yet, confirming every channel named
  // with "subscribe", the name and the number of channels the connection
  // then has, as redis-server counts them. Marks
  // the connection so that its end clears the subscriptions. On the
  // connection's strand.
  std::shared_ptr<MultiChannelWriter> SubscribeChannels(Client& client, const std::vector<platform::Bytes>& channelNames);
  // Queues the message for every writer of the channel, logging each one
  // that fails (ended, or past its bound); an empty message goes nowhere.
  // Returns how many writers took it.
  std::int64_t PublishToChannel(const std::string& channelName, const platform::Bytes& message);
  // The same, with the message made by `makeMessage` only when the channel
  // has a writer: a message nobody would receive is never built. The frames
  // queued hold `companion`, when given, until each is written or dropped.
  std::int64_t PublishToChannel(const std::string& channelName, const MessageSource& makeMessage,
                                std::shared_ptr<const void> companion = nullptr);

 private:
  SubscriptionTable channels_;
};

}  // namespace wsgate::redis
