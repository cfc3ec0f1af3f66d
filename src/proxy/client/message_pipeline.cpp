#include "proxy/client/message_pipeline.h"

#include "platform/fcgi/client.h"
#include "platform/logger.h"
#include "platform/uuid.h"
#include "proxy/client/client.h"
#include "proxy/config/config.h"
#include "proxy/redis/fcgi_redis_handle.h"

#include <string_view>

namespace wsgate::proxy {

namespace {
// Every client message is published on this channel.
constexpr const char* kEventChannel = "*";
}  // namespace

MessagePipeline::MessagePipeline(Client& client, std::string vars, std::string ip, std::string port)
    : client_(client) {
  if (!Config.ScriptFileName.empty()) {
    env_ = BuildCgiEnvironment(Config, vars, ip, port, client.UUID);
  }
  pubSubMessage_.UUID = client.UUID;
  pubSubMessage_.IP = std::move(ip);
  pubSubMessage_.Port = std::move(port);
  pubSubMessage_.Vars = std::move(vars);
}

boost::asio::awaitable<bool> MessagePipeline::Handle(platform::Bytes message) {
  pubSubMessage_.UpdateMessage(message, platform::NewUuidV4());
  platform::Bytes event = pubSubMessage_.Data();
  // The record stays for the next message, its bytes do not: an idle
  // connection would hold its last message, of any size, for as long as it lasts.
  pubSubMessage_.Message = nullptr;
  // Without a script the message is done with once its event is made: it
  // is freed before the event's frames and log lines are.
  if (!env_) message = nullptr;
  FcgiRedis.Publish(kEventChannel, std::move(event));
  if (!env_) co_return true;
  co_return co_await forward(message);
}

boost::asio::awaitable<bool> MessagePipeline::forward(const platform::Bytes& message) {
  const std::string& address = client_.RemoteAddress();
  const std::string& uuid = client_.UUID;
  WSGATE_LOG("client {}[{}] request body [{}][{}]", address, uuid, *message, message->size());
  SetMessageVariables(*env_, message->size());
  auto answer = co_await platform::fcgi::Request(Config.FcgiServerAddress, *env_, message);
  if (!answer.ok()) {
    const auto& error = answer.error();
    if (error.kind == platform::fcgi::ErrorKind::Connect) {
      WSGATE_LOG("{}", error.text);
    } else {
      WSGATE_LOG("client {}[{}] read fcgi response failed {}", address, uuid, error.text);
    }
    co_return false;
  }
  if (auto failed = client_.PushMessage(std::move(answer.value()))) {
    WSGATE_LOG("client {}[{}] response failed {}", address, uuid, *failed);
    co_return false;
  }
  co_return true;
}

}  // namespace wsgate::proxy
