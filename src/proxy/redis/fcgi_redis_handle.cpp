#include "proxy/redis/fcgi_redis_handle.h"

#include "platform/logger.h"
#include "proxy/client/registry.h"
#include "proxy/version.h"

namespace wsgate::proxy {

const std::string ERR_PARAMS = "error params";

FcgiRedisHandle FcgiRedis;

namespace {
// The target of DEL and SET that means every client.
constexpr std::string_view kAllClients = "*";
}  // namespace

redis::Error FcgiRedisHandle::Init() {
  Initiation();
  return {};
}

void FcgiRedisHandle::Shutdown() { WSGATE_LOG("redis server will shutdown"); }

std::pair<std::string, redis::Error> FcgiRedisHandle::Version() { return {kVersion, {}}; }

std::pair<std::int64_t, redis::Error> FcgiRedisHandle::Number() { return {Clients.Number(), {}}; }

boost::asio::awaitable<redis::Error> FcgiRedisHandle::Del(std::string clientUUID) {
  if (clientUUID == kAllClients) {
    co_await Clients.RemoveAll();
  } else if (auto client = Clients.GetClient(clientUUID)) {
    co_await client->Close();
  }
  co_return redis::Error{};
}

redis::Error FcgiRedisHandle::Set(std::string clientUUID, platform::Bytes message) {
  if (clientUUID == kAllClients) {
    Clients.BroadcastMessage(message);
  } else {
    Clients.PushMessage(clientUUID, std::move(message));
  }
  return {};
}

std::pair<std::shared_ptr<redis::MultiChannelWriter>, redis::Error> FcgiRedisHandle::Subscribe(
    redis::Client& client, std::vector<platform::Bytes> channelNames) {
  if (channelNames.empty()) return {nullptr, ERR_PARAMS};
  client.UseSubscribe = true;
  client.Handler = this;
  auto writers = std::make_shared<redis::MultiChannelWriter>();
  writers->ChannelWriters.reserve(channelNames.size());
  for (const platform::Bytes& channel : channelNames) {
    auto writer = redis::ChannelWriter::New(client, *channel,
                                            redis::ValueList{std::string("subscribe"), channel, std::int64_t{1}});
    AddChannelWriter(writer);
    writers->ChannelWriters.push_back(std::move(writer));
  }
  return {std::move(writers), {}};
}

std::pair<std::int64_t, redis::Error> FcgiRedisHandle::Publish(std::string channelName, platform::Bytes message) {
  return WithSubChannels([&](redis::HashSubChannels& table) -> std::pair<std::int64_t, redis::Error> {
    auto channel = table.find(channelName);
    const std::size_t writerCount = channel == table.end() ? 0 : channel->second.size();
    WSGATE_LOG("publish message to {}[{}:{}]", channelName, table.size(), writerCount);
    if (message->empty() || channel == table.end()) return {0, {}};
    std::int64_t taken = 0;
    for (const auto& writer : channel->second) {
      if (const redis::Error& error = writer->PublishMessage(message)) {
        WSGATE_LOG("publish {} to {} failed {}", channelName, writer->Name, *error);
      } else {
        ++taken;
      }
    }
    return {taken, {}};
  });
}

}  // namespace wsgate::proxy
