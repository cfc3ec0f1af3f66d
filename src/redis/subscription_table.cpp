#include "redis/subscription_table.h"

#include "redis/channel_writer.h"

#include <unordered_set>

namespace wsgate::redis {

void SubscriptionTable::Add(std::shared_ptr<ChannelWriter> writer) {
  std::lock_guard lock(lock_);
  channels_[writer->ChannelName].push_back(std::move(writer));
}

void SubscriptionTable::Remove(const std::vector<std::shared_ptr<ChannelWriter>>& writers) {
  std::lock_guard lock(lock_);
  for (const auto& writer : writers) {
    auto channel = channels_.find(writer->ChannelName);
    if (channel == channels_.end()) continue;
    std::erase(channel->second, writer);
    if (channel->second.empty()) channels_.erase(channel);
  }
}

SubscriptionTable::Lookup SubscriptionTable::Writers(const std::string& channelName) const {
  std::lock_guard lock(lock_);
  Lookup lookup{{}, channels_.size()};
  if (auto channel = channels_.find(channelName); channel != channels_.end()) lookup.writers = channel->second;
  return lookup;
}

SubscriptionTable::Figures SubscriptionTable::Count() const {
  std::lock_guard lock(lock_);
  std::unordered_set<ConnectionId> owners;
  for (const auto& [name, writers] : channels_) {
    for (const auto& writer : writers) owners.insert(writer->Owner);
  }
  return {owners.size(), channels_.size()};
}

}  // namespace wsgate::redis
