#include "proxy/client/message_pipeline.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/uuid.h"
#include "proxy/client/application_call.h"
#include "proxy/client/client.h"
#include "proxy/config/config.h"

#include <optional>
#include <string_view>

namespace wsgate::proxy {

namespace {
// Every client message is published on this channel.
constexpr const char* kEventChannel = "*";
}  // namespace

MessagePipeline::MessagePipeline(Client& client, ClientIdentity identity, CgiEnvironment* env)
    : client_(client), env_(env) {
  pubSubMessage_.UUID = client.UUID;
  pubSubMessage_.IP = std::move(identity.ip);
  pubSubMessage_.Port = std::move(identity.port);
  pubSubMessage_.Vars = std::move(identity.vars);
}

boost::asio::awaitable<bool> MessagePipeline::Handle(platform::Bytes message) {
  GatewayStats& stats = client_.context().stats;
  Count(stats.messagesReceived);
  Count(stats.bytesReceived, message->size());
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

boost::asio::awaitable<bool> MessagePipeline::Connect() {
  if (!env_ || !client_.context().config.Extra.fcgiEvents().Connect) co_return true;
  CgiEnvironment env = *env_;
  SetEventVariables(env, "connect", {});
  std::optional<platform::Bytes> answer = co_await call(env, platform::MakeBytes({}));
  if (!answer) co_return false;
  // An application may have nothing to say to a connect.
  co_return (*answer)->empty() || push(std::move(*answer));
}

boost::asio::awaitable<bool> MessagePipeline::forward(const platform::Bytes& message) {
  WSGATE_LOG("client {}[{}] request body [{}][{}]", client_.RemoteAddress(), platform::LogText(client_.UUID),
             platform::LogText(*message), message->size());
  SetMessageVariables(*env_, message->size());
  std::optional<platform::Bytes> answer = co_await call(*env_, message);
  co_return answer && push(std::move(*answer));
}

boost::asio::awaitable<std::optional<platform::Bytes>> MessagePipeline::call(const CgiEnvironment& env,
                                                                             platform::Bytes body) {
  std::optional<platform::Bytes> answer =
      co_await CallApplication(client_, env, std::move(body), client_.ExchangeCancelSlot());
  if (!answer) client_.SetEndReason(DisconnectReason::FastcgiFailure);
  co_return answer;
}

bool MessagePipeline::push(platform::Bytes answer) {
  if (auto failed = client_.PushMessage(std::move(answer))) {
    WSGATE_LOG("client {}[{}] response failed {}", client_.RemoteAddress(), platform::LogText(client_.UUID),
               platform::LogText(*failed));
    return false;
  }
  return true;
}

}  // namespace wsgate::proxy
