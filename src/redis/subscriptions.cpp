#include "redis/subscriptions.h"

#include "redis/channel_writer.h"
#include "redis/connection.h"
#include "redis/subscription_table.h"

#include <algorithm>
#include <unordered_set>

namespace wsgate::redis {

std::vector<std::string> Subscriptions::ChannelNames() const {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  for (const auto& writer : writers_) {
    if (seen.insert(writer->ChannelName).second) names.push_back(writer->ChannelName);
  }
  return names;
}

void Subscriptions::Add(std::shared_ptr<ChannelWriter> writer) {
  ++writersByChannel_[writer->ChannelName];
  writers_.push_back(std::move(writer));
}

void Subscriptions::Start(const MultiChannelWriter& writers) {
  for (const auto& writer : writers.ChannelWriters) writer->Start();
}

void Subscriptions::Remove(std::string_view channelName, SubscriptionTable& table) {
  auto counted = writersByChannel_.find(std::string(channelName));
  if (counted == writersByChannel_.end()) return;
  writersByChannel_.erase(counted);
  std::vector<std::shared_ptr<ChannelWriter>> removed;
  std::erase_if(writers_, [&](const std::shared_ptr<ChannelWriter>& writer) {
    if (writer->ChannelName != channelName) return false;
    removed.push_back(writer);
    return true;
  });
  table.Remove(removed);
  for (const auto& writer : removed) writer->End();
}

void Subscriptions::End(const boost::system::error_code& writeFailure) {
  for (const auto& writer : writers_) writer->EndWithConnection(writeFailure);
}

}  // namespace wsgate::redis
