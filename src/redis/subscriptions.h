#pragma once
// The subscriptions of one control connection: its channel writers in the
// order they subscribed, the running of their loops beside the connection's
// request loop, and the wait for those loops at the connection's end. Used
// on the connection's strand only.
#include <boost/asio/awaitable.hpp>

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
class RedisHandler;
struct WriterLoops;

class Subscriptions {
 public:
  Subscriptions();

  // While true the connection takes only the commands of a subscriber.
  bool Active() const { return !writers_.empty(); }
  // Channels subscribed, each counted once however many writers it has.
  std::int64_t ChannelCount() const { return static_cast<std::int64_t>(writersByChannel_.size()); }
  bool HasChannel(const std::string& channelName) const { return writersByChannel_.contains(channelName); }
  // The channels, each once, in the order they were first subscribed.
  std::vector<std::string> ChannelNames() const;

  void Add(std::shared_ptr<ChannelWriter> writer);
  // Starts the writer loops of one SUBSCRIBE, whose confirmations have gone
  // out. A loop whose write fails closes the connection, which ends its
  // request loop.
  void Start(const std::shared_ptr<Connection>& conn, const MultiChannelWriter& writers);
  // Ends the writers of `channelName`: out of `table` first, so that no
  // publisher counts them any more, then their loops stop.
  void Remove(std::string_view channelName, RedisHandler& table);
  // Returns once every started loop has returned.
  boost::asio::awaitable<void> WaitEnded();

 private:
  // Shared with the loops, which may outlive this record's owner by a wake-up.
  std::shared_ptr<WriterLoops> running_;
  std::vector<std::shared_ptr<ChannelWriter>> writers_;
  std::unordered_map<std::string, std::size_t> writersByChannel_;
};

}  // namespace wsgate::redis
