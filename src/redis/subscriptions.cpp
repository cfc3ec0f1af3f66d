#include "redis/subscriptions.h"

#include "redis/channel_writer.h"
#include "redis/connection.h"
#include "redis/subscription_table.h"

#include <algorithm>

namespace wsgate::redis {

std::vector<std::string> Subscriptions::ChannelNames() const {
  std::vector<std::string> names;
  names.reserve(writers_.size());
  for (const auto& writer : writers_) names.push_back(writer->ChannelName);
  return names;
}

void Subscriptions::Add(std::shared_ptr<ChannelWriter> writer) {
  channels_.insert(writer->ChannelName);
  writers_.push_back(std::move(writer));
}

void Subscriptions::Start(const MultiChannelWriter& writers) {
  for (const auto& writer : writers.ChannelWriters) writer->Start();
}

void Subscriptions::Remove(std::string_view channelName, SubscriptionTable& table) {
  auto subscribed = channels_.find(std::string(channelName));
  if (subscribed == channels_.end()) return;
  channels_.erase(subscribed);
  std::vector<std::shared_ptr<ChannelWriter>> removed;
  std::erase_if(writers_, [&](const std::shared_ptr<ChannelWriter>& writer) {
    if (writer->ChannelName != channelName) return false;
    removed.push_back(writer);
    return true;
  });
  table.Remove(removed);
  for (const auto& writer : removed) writer->End();
}

void Subscriptions::LeaveTable(SubscriptionTable& table) const { table.Remove(writers_); }

void Subscriptions::End(const boost::system::error_code& writeFailure) {
  for (const auto& writer : writers_) writer->EndWithConnection(writeFailure);
}

}  // namespace wsgate::redis
