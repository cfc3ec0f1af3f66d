// The inbound pump of one connection.
#include "platform/escaped_exception.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/client/client.h"
#include "proxy/client/lifecycle_events.h"
#include "proxy/client/message_pipeline.h"
#include "proxy/config/config.h"

#include <boost/asio/co_spawn.hpp>

#include <optional>
#include <utility>

namespace wsgate::proxy {

namespace asio = boost::asio;
using platform::websocket::MessageType;
using platform::websocket::WhenIdle;

asio::awaitable<bool> Client::startInbound() {
  inboundStarted_ = true;
  ClientIdentity identity = IdentityOf(*this);
  WSGATE_LOG("client {}[{}] final query[{}]", RemoteAddress(), platform::LogText(UUID),
             platform::LogText(identity.vars));
  PublishConnectEvent(*this, identity);
  HandshakeFacts* facts = request_.Facts.get();
  // The CGI environment keeps the headers; the facts let them go.
  const CgiEnvironment headers = facts ? std::exchange(facts->headers, {}) : CgiEnvironment{};
  const ProxyConfig& config = context_.config;
  if (!config.ScriptFileName.empty())
    cgiEnv_ = std::make_unique<CgiEnvironment>(
        BuildCgiEnvironment(config, identity.vars, identity.ip, identity.port, UUID, headers));
  MessagePipeline pipeline(*this, std::move(identity), cgiEnv_.get());
  // The application hears of the client before any of its messages.
  co_return co_await pipeline.Connect();
}

asio::awaitable<void> Client::pumpInbound(std::shared_ptr<Client> self) {
  if (!self->inboundStarted_ && !co_await self->startInbound()) co_return co_await self->teardown();
  const auto& conn = self->conn_;
  std::optional<MessagePipeline> pipeline;  // made for the first message of the run
  for (;;) {
    auto read = co_await conn->ReadMessage(WhenIdle::Return);
    if (read.idle) {
      conn->WaitReadable([self]() mutable {
        auto executor = self->conn_->executor();
        asio::co_spawn(executor, pumpInbound(std::move(self)), platform::LogIfEscaped{"inbound pump"});
      });
      co_return;
    }
    if (read.error) {
      self->SetEndReason(ReadFailureReason(*read.error));
      WSGATE_LOG("client {}[{}] read err message failed {}", self->RemoteAddress(), platform::LogText(self->UUID),
                 platform::LogText(*read.error));
      break;
    }
    if (read.type != MessageType::Text) {
      WSGATE_LOG("client {}[{}] read err message type", self->RemoteAddress(), platform::LogText(self->UUID));
      self->SetEndReason(DisconnectReason::ProtocolError);
      break;
    }
    if (!pipeline) pipeline.emplace(*self, IdentityOf(*self), self->cgiEnv_.get());
    if (!co_await pipeline->Handle(std::move(read.data))) break;
  }
  co_await self->teardown();
}

}  // namespace wsgate::proxy
