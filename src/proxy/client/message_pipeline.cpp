#include "proxy/client/message_pipeline.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/uuid.h"
#include "proxy/client/application_call.h"
#include "proxy/client/client.h"
#include "proxy/client/event_backlog.h"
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

boost::asio::awaitable<PipelineOutcome> MessagePipeline::Handle(platform::Bytes message) {
  GatewayStats& stats = client_.context().stats;
  Count(stats.messagesReceived);
  Count(stats.bytesReceived, message->size());
  pubSubMessage_.UpdateMessage(message, platform::NewUuidV4());
  // Without a script the message is done with once its event is made,
  // which holds it until the last subscriber's connection has written it.
  if (!env_) message = nullptr;
  // The frames that carry the event hold its charge to this client.
  std::shared_ptr<EventCharge> charge = client_.eventBacklog().NewCharge();
  client_.context().events.PublishEvent(kEventChannel, [this, &charge] {
    platform::SharedPieces event = pubSubMessage_.Pieces();
    pubSubMessage_.Message = nullptr;  // the event holds it
    if (event) charge->Take(event->Size());
    return event;
  }, charge);
  charge = nullptr;
  // The record stays for the next message, its bytes do not: an idle
  // connection would hold its last message, of any size, for as long as it lasts.
  pubSubMessage_.Message = nullptr;
  // A client that sends faster than the subscribers read ends, not the subscribers.
  const std::size_t backlog = client_.eventBacklog().Bytes();
  if (const std::size_t bound = client_.config().Extra.clientEventBytes(); backlog > bound) {
    WSGATE_LOG_CLIENT(Warn, client_.RemoteAddress(), client_.UUID,
                      "client {}[{}] closed: over {} event bytes wait for subscribers", client_.RemoteAddress(),
                      platform::LogText(client_.UUID), bound);
    co_return PipelineOutcome::EventBacklog;
  }
  if (!env_) co_return PipelineOutcome::Done;
  co_return co_await forward(message);
}

boost::asio::awaitable<PipelineOutcome> MessagePipeline::Connect(ConnectGroups& groups) {
  if (!env_ || !client_.config().Extra.fcgiEvents().Connect) co_return PipelineOutcome::Done;
  CgiEnvironment env = *env_;
  SetEventVariables(env, "connect", {});
  platform::fcgi::CgiHeaders headers;
  // An application may have nothing to say to a connect.
  const PipelineOutcome outcome = co_await callAndPush(env, platform::MakeBytes({}), false, &headers);
  AddGroupsHeader(groups, headers);
  co_return outcome;
}

boost::asio::awaitable<PipelineOutcome> MessagePipeline::forward(const platform::Bytes& message) {
  WSGATE_LOG_CLIENT(Debug, client_.RemoteAddress(), client_.UUID, "client {}[{}] request body [{}][{}]",
                    client_.RemoteAddress(), platform::LogText(client_.UUID), platform::LogText(*message),
                    message->size());
  SetMessageVariables(*env_, message->size());
  co_return co_await callAndPush(*env_, message, true);
}

boost::asio::awaitable<PipelineOutcome> MessagePipeline::callAndPush(const CgiEnvironment& env, platform::Bytes body,
                                                                     bool pushEmpty,
                                                                     platform::fcgi::CgiHeaders* headers) {
  std::optional<platform::Bytes> answer =
      co_await CallApplication(client_, env, std::move(body), client_.ExchangeCancelSlot(), headers);
  if (!answer) co_return PipelineOutcome::ApplicationFailed;
  if (!pushEmpty && (*answer)->empty()) co_return PipelineOutcome::Done;
  if (auto failed = client_.PushMessage(std::move(*answer))) {
    WSGATE_LOG_CLIENT(Warn, client_.RemoteAddress(), client_.UUID, "client {}[{}] response failed {}",
                      client_.RemoteAddress(), platform::LogText(client_.UUID), platform::LogText(*failed));
    co_return PipelineOutcome::AnswerRefused;
  }
  co_return PipelineOutcome::Done;
}

}  // namespace wsgate::proxy
