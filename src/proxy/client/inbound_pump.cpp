// The inbound pump of one connection.
#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/client/client.h"
#include "proxy/client/lifecycle_events.h"
#include "proxy/client/message_pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

namespace wsgate::proxy {

namespace asio = boost::asio;
using platform::websocket::MessageType;
using platform::websocket::WhenIdle;

asio::awaitable<bool> Client::startInbound() {
  ClientIdentity identity = IdentityOf(*this);
  WSGATE_LOG("client {}[{}] final query[{}]", RemoteAddress(), platform::LogText(UUID),
             platform::LogText(identity.vars));
  PublishConnectEvent(*this, identity);
  HandshakeFacts* facts = request_.Facts.get();
  // The pipeline keeps the headers in its CGI environment; the facts let them go.
  pipeline_ = std::make_unique<MessagePipeline>(*this, std::move(identity.vars), std::move(identity.ip),
                                                std::move(identity.port),
                                                facts ? std::exchange(facts->headers, {}) : CgiEnvironment{});
  // The application hears of the client before any of its messages.
  co_return co_await pipeline_->Connect();
}

asio::awaitable<void> Client::pumpInbound(std::shared_ptr<Client> self) {
  if (!self->pipeline_ && !co_await self->startInbound()) co_return co_await self->teardown();
  const auto& conn = self->conn_;
  for (;;) {
    auto read = co_await conn->ReadMessage(WhenIdle::Return);
    if (read.idle) {
      conn->WaitReadable([self]() mutable {
        auto executor = self->conn_->executor();
        asio::co_spawn(executor, pumpInbound(std::move(self)), asio::detached);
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
    if (!co_await self->pipeline_->Handle(std::move(read.data))) break;
  }
  co_await self->teardown();
}

}  // namespace wsgate::proxy
