#pragma once
// The subscriptions of one control connection: its channel writers in the
// order they subscribed, their start once confirmed, and their end with the
// connection's. Used on the connection's strand only.
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wsgate::redis {

class ChannelWriter;
class Connection;
class MultiChannelWriter;
class SubscriptionTable;

class Subscriptions {
 public:
  // While true the connection takes only the commands of a subscriber.
  bool Active() const { return !writers_.empty(); }
  // Channels subscribed, each counted once however many writers it has.
  std::int64_t ChannelCount() const { return static_cast<std::int64_t>(writersByChannel_.size()); }
  bool HasChannel(const std::string& channelName) const { return writersByChannel_.contains(channelName); }
  // The channels, each once, in the order they were first subscribed.
  std::vector<std::string> ChannelNames() const;

  void Add(std::shared_ptr<ChannelWriter> writer);
  // Starts the writers of one SUBSCRIBE, whose confirmations have gone out.
  void Start(const MultiChannelWriter& writers);
  // Ends the writers of `channelName`: out of `table` first, so that no
  // publisher counts them any more, then they take nothing more.
  void Remove(std::string_view channelName, SubscriptionTable& table);
  // Ends every writer with the connection, whose write failure, if any, they log.
  void End(const boost::system::error_code& writeFailure);

 private:
  std::vector<std::shared_ptr<ChannelWriter>> writers_;
  std::unordered_map<std::string, std::size_t> writersByChannel_;
};

}  // namespace wsgate::redis
