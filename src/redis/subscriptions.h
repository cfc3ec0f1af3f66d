#pragma once
// The subscriptions of one control connection: its channel writers, one per
// channel, in the order they subscribed, their start once confirmed, and
// their end with the connection's. Used on the connection's strand only.
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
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
  std::int64_t ChannelCount() const { return static_cast<std::int64_t>(channels_.size()); }
  bool HasChannel(const std::string& channelName) const { return channels_.contains(channelName); }
  // The channels in the order they were subscribed.
  std::vector<std::string> ChannelNames() const;

  // The writer of a channel the connection does not have yet.
  void Add(std::shared_ptr<ChannelWriter> writer);
  // Starts the writers of one SUBSCRIBE, whose confirmations have gone out.
  void Start(const MultiChannelWriter& writers);
  // Ends the writers of `channelName`: out of `table` first, so that no
  // publisher counts them any more, then they take nothing more.
  void Remove(std::string_view channelName, SubscriptionTable& table);
  // Takes every writer out of `table` at the end of the connection: the
  // cost is in the connection's own channels, not in the table's size.
  void LeaveTable(SubscriptionTable& table) const;
  // Ends every writer with the connection, whose write failure, if any, they log.
  void End(const boost::system::error_code& writeFailure);

 private:
  std::vector<std::shared_ptr<ChannelWriter>> writers_;
  std::unordered_set<std::string> channels_;
};

}  // namespace wsgate::redis
