#pragma once
// The subscription table: each channel's writers, in the order they
// subscribed. SUBSCRIBE and UNSUBSCRIBE change it from their connections'
// strands, the end of a connection takes out its writers, and every publisher
// reads it from any thread: each call holds the table's lock for a short
// section that never suspends, and no call hands out the table itself.
#include "redis/client.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace wsgate::redis {

class ChannelWriter;

class SubscriptionTable {
 public:
  // The writers one publish goes to, copied out of the table, and how many
  // channels the table held then.
  struct Lookup {
    std::vector<std::shared_ptr<ChannelWriter>> writers;
    std::size_t channelCount = 0;
  };
  // Connections with at least one writer, and channels with at least one.
  struct Figures {
    std::size_t subscribers = 0;
    std::size_t channels = 0;
  };

  // Appends the writer to its channel's list.
  void Add(std::shared_ptr<ChannelWriter> writer);
  // Takes exactly these writers out of their channels' lists; a channel
  // left without writers is dropped.
  void Remove(const std::vector<std::shared_ptr<ChannelWriter>>& writers);
  Lookup Writers(const std::string& channelName) const;
  Figures Count() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<ChannelWriter>>> channels_;
};

}  // namespace wsgate::redis
