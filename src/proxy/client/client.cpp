#include "proxy/client/client.h"

#include "platform/log_text.h"
#include "platform/logger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace wsgate::proxy {

namespace asio = boost::asio;
using platform::HandoffStatus;
using platform::websocket::Opcode;
using Clock = std::chrono::steady_clock;

namespace {

const platform::Bytes kPingPayload = platform::MakeBytes("PING");
// Status 1001 and its reason: the service is stopping.
const platform::Bytes kGoingAwayPayload = platform::MakeBytes(std::string("\x03\xe9going away", 12));

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<Client> Client::NewClient(std::string uuid, std::shared_ptr<platform::websocket::Connection> conn,
                                          ClientRequest request, const ClientContext& context,
                                          ClientSettings settings) {
  return std::shared_ptr<Client>(new Client(std::move(uuid), std::move(conn), std::move(request), context, settings));
}

Client::Client(std::string uuid, std::shared_ptr<platform::websocket::Connection> conn, ClientRequest request,
               const ClientContext& context, ClientSettings settings)
    : UUID(std::move(uuid)),
      joinTime(unixSeconds()),
      conn_(std::move(conn)),
      request_(std::move(request)),
      context_(context),
      settings_(settings),
      message_(std::make_shared<platform::Handoff<OutboundMessage>>(conn_->executor())),
      inboundEnded_(conn_->executor()),
      connectionClosed_(conn_->executor()),
      // Admission starts the outbound pump right after registration.
      pumpRunning_(true) {}

std::optional<std::string> Client::PushMessage(platform::Bytes message) {
  // While the pump waits, the pusher writes the frame itself when the socket
  // takes it at once: the pump is not woken for a write it would do the same way.
  auto writeNow = [conn = conn_.get()](OutboundMessage& outbound) {
    const platform::websocket::WriteNow written = conn->TryWriteTextNow(outbound.text);
    outbound.writeStarted = written == platform::websocket::WriteNow::Started;
    return written == platform::websocket::WriteNow::Done;
  };
  const std::size_t bytes = message->size();
  if (message_->try_send(OutboundMessage{std::move(message)}, writeNow)) {
    Count(context_.stats.pushes);
    Count(context_.stats.bytesPushed, bytes);
    return std::nullopt;
  }
  Count(context_.stats.pushesFailed);
  return fmt::format("push message to client {}[{}] failed", RemoteAddress(), UUID);
}

void Client::PipeSendMessage() {
  // Posted, as a spawned task would be: the admission goes on first.
  asio::post(conn_->executor(), [self = shared_from_this()] { self->startSendPump(); });
}

void Client::startSendPump() {
  nextTick_ = Clock::now() + settings_.pingPeriod;
  WSGATE_LOG("client {}[{}] waiting for message send", RemoteAddress(), platform::LogText(UUID));
  // The connection owns the handler and calls it from its own reads, so a
  // plain pointer to it cannot dangle.
  // The connection owns the handler and calls it only from reads of the
  // inbound pump, which holds the client, so `this` cannot dangle.
  conn_->SetPongHandler([this](std::string_view payload) -> std::optional<std::string> {
    WSGATE_LOG("client {}[{}] got pong message {}", RemoteAddress(), platform::LogText(UUID),
               platform::LogText(payload));
    // A closing client keeps the deadline its Close set: a late pong must
    // not give the read another pongWait.
    if (closing_) return std::nullopt;
    return conn_->SetReadDeadline(Clock::now() + settings_.pongWait);
  });
  waitForNextSend();
}

void Client::waitForNextSend() {
  message_->async_receive(nextTick_, [self = shared_from_this()](platform::Received<OutboundMessage> got) {
    auto item = sendItem(self, std::move(got));
    asio::co_spawn(self->conn_->executor(), std::move(item), [self](std::exception_ptr failure, bool goOn) {
      if (goOn && !failure) {
        self->waitForNextSend();
      } else {
        self->sendPumpEnded();
      }
    });
  });
}

asio::awaitable<bool> Client::sendItem(std::shared_ptr<Client> self, platform::Received<OutboundMessage> got) {
  const auto& conn = self->conn_;
  if (got.status == HandoffStatus::Timeout) {
    // Ticks missed while a write was slow are not made up.
    const auto now = Clock::now();
    while (self->nextTick_ <= now) self->nextTick_ += self->settings_.pingPeriod;
    if (co_await conn->WriteMessage(Opcode::Ping, kPingPayload)) co_return false;
    WSGATE_LOG("client {}[{}] send ping message PING", self->RemoteAddress(), platform::LogText(self->UUID));
    co_return true;
  }
  if (got.status == HandoffStatus::Value) {
    std::optional<std::string> error;
    if (got.value.writeStarted) {
      error = co_await conn->FinishStartedWrite();
    } else {
      error = co_await conn->WriteMessage(Opcode::Text, std::move(got.value.text));
    }
    if (error) WSGATE_LOG("{}", *error);
    co_return !error;
  }
  // Named: g++ 12 would destroy a temporary inside the co_await twice.
  platform::Bytes closePayload = self->goingAway_ ? kGoingAwayPayload : nullptr;
  co_await conn->WriteMessage(Opcode::Close, std::move(closePayload));
  co_return false;
}

}  // namespace wsgate::proxy
