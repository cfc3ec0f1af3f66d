// Client::PipeReadMessage: the inbound pump of one connection.
#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/client/client.h"
#include "proxy/client/lifecycle_events.h"
#include "proxy/client/message_pipeline.h"

#include <utility>

namespace wsgate::proxy {

namespace asio = boost::asio;
using platform::websocket::MessageType;

asio::awaitable<void> Client::PipeReadMessage() {
  auto self = shared_from_this();
  ClientIdentity identity = IdentityOf(*this);
  WSGATE_LOG("client {}[{}] final query[{}]", RemoteAddress(), platform::LogText(UUID),
             platform::LogText(identity.vars));
  PublishConnectEvent(*this, identity);
  HandshakeFacts* facts = request_.Facts.get();
  // The pipeline keeps the headers in its CGI environment; the facts let them go.
  MessagePipeline pipeline(*this, std::move(identity.vars), std::move(identity.ip), std::move(identity.port),
                           facts ? std::exchange(facts->headers, {}) : CgiEnvironment{});
  // The application hears of the client before any of its messages.
  if (!co_await pipeline.Connect()) co_return;

  for (;;) {
    auto read = co_await conn_->ReadMessage();
    if (read.error) {
      SetEndReason(ReadFailureReason(*read.error));
      WSGATE_LOG("client {}[{}] read err message failed {}", RemoteAddress(), platform::LogText(UUID),
                 platform::LogText(*read.error));
      co_return;
    }
    if (read.type != MessageType::Text) {
      WSGATE_LOG("client {}[{}] read err message type", RemoteAddress(), platform::LogText(UUID));
      SetEndReason(DisconnectReason::ProtocolError);
      co_return;
    }
    if (!co_await pipeline.Handle(std::move(read.data))) co_return;
  }
}

}  // namespace wsgate::proxy
