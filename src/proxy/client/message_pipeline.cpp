#include "proxy/client/message_pipeline.h"

#include "platform/fcgi/client.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/uuid.h"
#include "proxy/client/client.h"
#include "proxy/config/config.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string_view>

namespace wsgate::proxy {

namespace asio = boost::asio;

namespace {
// Every client message is published on this channel.
constexpr const char* kEventChannel = "*";

// The exchange as a task of its own, so that a Close can cancel it; its
// result wrapped in an optional, since a task's result must be default-constructible.
asio::awaitable<std::optional<platform::fcgi::Result<platform::Bytes>>> exchangeTask(
    const std::string& address, const platform::fcgi::Params& params, platform::Bytes body,
    platform::fcgi::Timeout timeout) {
  co_return co_await platform::fcgi::Request(address, params, std::move(body), timeout);
}
}  // namespace

MessagePipeline::MessagePipeline(Client& client, std::string vars, std::string ip, std::string port,
                                 const CgiEnvironment& headers)
    : client_(client) {
  const ProxyConfig& config = client.context().config;
  if (!config.ScriptFileName.empty()) {
    env_ = BuildCgiEnvironment(config, vars, ip, port, client.UUID, headers);
  }
  pubSubMessage_.UUID = client.UUID;
  pubSubMessage_.IP = std::move(ip);
  pubSubMessage_.Port = std::move(port);
  pubSubMessage_.Vars = std::move(vars);
}

boost::asio::awaitable<bool> MessagePipeline::Handle(platform::Bytes message) {
  Count(client_.context().stats.messagesReceived);
  pubSubMessage_.UpdateMessage(message, platform::NewUuidV4());
  // Without a script the message is done with once its event is made: it
  // is freed before the event's frames and log lines are.
  if (!env_) message = nullptr;
  client_.context().events.PublishEvent(kEventChannel, [this] {
    platform::Bytes event = pubSubMessage_.Data();
    pubSubMessage_.Message = nullptr;
    return event;
  });
  // The record stays for the next message, its bytes do not: an idle
  // connection would hold its last message, of any size, for as long as it lasts.
  pubSubMessage_.Message = nullptr;
  if (!env_) co_return true;
  co_return co_await forward(message);
}

boost::asio::awaitable<bool> MessagePipeline::forward(const platform::Bytes& message) {
  const std::string& address = client_.RemoteAddress();
  const std::string& uuid = client_.UUID;
  WSGATE_LOG("client {}[{}] request body [{}][{}]", address, platform::LogText(uuid), platform::LogText(*message),
             message->size());
  SetMessageVariables(*env_, message->size());
  GatewayStats& stats = client_.context().stats;
  Count(stats.fcgiRequests);
  const ProxyConfig& config = client_.context().config;
  auto exchange = exchangeTask(config.FcgiServerAddress, *env_, message, config.Extra.fcgiTimeout());
  std::optional<platform::fcgi::Result<platform::Bytes>> result = co_await asio::co_spawn(
      client_.connection()->executor(), std::move(exchange),
      asio::bind_cancellation_slot(client_.ExchangeCancelSlot(), asio::use_awaitable));
  auto& answer = *result;
  if (!answer.ok()) {
    Count(stats.fcgiFailures);
    const auto& error = answer.error();
    if (error.kind == platform::fcgi::ErrorKind::Connect) {
      WSGATE_LOG("{}", error.text);
    } else {
      WSGATE_LOG("client {}[{}] read fcgi response failed {}", address, platform::LogText(uuid),
                 platform::LogText(error.text));
    }
    co_return false;
  }
  if (auto failed = client_.PushMessage(std::move(answer.value()))) {
    WSGATE_LOG("client {}[{}] response failed {}", address, platform::LogText(uuid), platform::LogText(*failed));
    co_return false;
  }
  co_return true;
}

}  // namespace wsgate::proxy
