#include "proxy/redis/fcgi_redis_handle.h"

#include "platform/logger.h"
#include "proxy/config/version.h"

namespace wsgate::proxy {

const std::string ERR_PARAMS = "error params";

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

std::pair<std::int64_t, redis::Error> FcgiRedisHandle::Number() { return {clients_.Number(), {}}; }

boost::asio::awaitable<redis::Error> FcgiRedisHandle::Del(std::string clientUUID) {
  if (clientUUID == kAllClients) {
    co_await clients_.RemoveAll();
  } else if (auto client = clients_.GetClient(clientUUID)) {
    co_await client->Close();
  }
  co_return redis::Error{};
}

boost::asio::awaitable<redis::Error> FcgiRedisHandle::Set(std::string clientUUID, platform::Bytes message) {
  if (clientUUID == kAllClients) {
    co_await clients_.BroadcastMessage(std::move(message));
  } else {
    clients_.PushMessage(clientUUID, std::move(message));
  }
  co_return redis::Error{};
}

std::pair<std::shared_ptr<redis::MultiChannelWriter>, redis::Error> FcgiRedisHandle::Subscribe(
    redis::Client& client, std::vector<platform::Bytes> channelNames) {
  if (channelNames.empty()) return {nullptr, ERR_PARAMS};
  return {SubscribeChannels(client, channelNames), {}};
}

std::pair<std::int64_t, redis::Error> FcgiRedisHandle::Publish(std::string channelName, platform::Bytes message) {
  return {PublishToChannel(channelName, message), {}};
}

void FcgiRedisHandle::PublishEvent(const std::string& channelName,
                                   const std::function<platform::Bytes()>& makeEvent) {
  PublishToChannel(channelName, makeEvent);
}

}  // namespace wsgate::proxy
