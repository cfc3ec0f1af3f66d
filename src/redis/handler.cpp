#include "redis/handler.h"

#include "redis/channel_writer.h"

namespace wsgate::redis {

bool RedisHandler::Initiation() {
  {
    std::lock_guard lock(subChannelsLock_);
    if (!SubChannels) SubChannels.emplace();
  }
  for (const char* name : {"Init", "Shutdown", "Lock", "Unlock", "SetShield", "SetConfig", "CheckShield",
                           "Initiation", "ClearSubscribe"}) {
    SetShield(name);
  }
  return true;
}

RedisHandler& RedisHandler::SetShield(std::string name) {
  if (!Shield) Shield.emplace();
  Shield->insert(std::move(name));
  return *this;
}

RedisHandler& RedisHandler::SetConfig(std::shared_ptr<ConfigMap> config) {
  Config = std::move(config);
  return *this;
}

bool RedisHandler::CheckShield(const std::string& name) const { return Shield && Shield->contains(name); }

bool RedisHandler::ClearSubscribe(const std::string& name) {
  std::lock_guard lock(subChannelsLock_);
  if (!SubChannels || SubChannels->empty()) return false;
  for (auto channel = SubChannels->begin(); channel != SubChannels->end();) {
    auto& writers = channel->second;
    std::erase_if(writers, [&](const std::shared_ptr<ChannelWriter>& w) { return w->Name == name; });
    channel = writers.empty() ? SubChannels->erase(channel) : std::next(channel);
  }
  return true;
}

void RedisHandler::AddChannelWriter(std::shared_ptr<ChannelWriter> writer) {
  WithSubChannels([&](HashSubChannels& table) { table[writer->ChannelName].push_back(std::move(writer)); });
}

}  // namespace wsgate::redis
