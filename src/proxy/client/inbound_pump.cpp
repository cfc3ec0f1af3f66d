// Client::PipeReadMessage: the inbound pump of one connection.
#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/client/client.h"
#include "proxy/client/message_pipeline.h"
#include "proxy/client/remote_address.h"

#include <utility>

namespace wsgate::proxy {

namespace asio = boost::asio;
using platform::websocket::MessageType;

asio::awaitable<void> Client::PipeReadMessage() {
  auto self = shared_from_this();
  const std::string& rawQuery = request_.RawQuery;
  const std::string& configured = context_.config.QueryString;
  std::string vars = rawQuery.empty() ? configured : rawQuery + "&" + configured;
  WSGATE_LOG("client {}[{}] final query[{}]", RemoteAddress(), platform::LogText(UUID), platform::LogText(vars));
  HandshakeFacts* facts = request_.Facts.get();
  HostPort peer = facts && facts->forwarded() ? facts->addressParts : SplitHostPort(RemoteAddress());
  // The pipeline keeps the headers in its CGI environment; the facts let them go.
  MessagePipeline pipeline(*this, std::move(vars), std::move(peer.host), std::move(peer.port),
                           facts ? std::exchange(facts->headers, {}) : CgiEnvironment{});

  for (;;) {
    auto read = co_await conn_->ReadMessage();
    if (read.error) {
      WSGATE_LOG("client {}[{}] read err message failed {}", RemoteAddress(), platform::LogText(UUID),
                 platform::LogText(*read.error));
      co_return;
    }
    if (read.type != MessageType::Text) {
      WSGATE_LOG("client {}[{}] read err message type", RemoteAddress(), platform::LogText(UUID));
      co_return;
    }
    if (!co_await pipeline.Handle(std::move(read.data))) co_return;
  }
}

}  // namespace wsgate::proxy
