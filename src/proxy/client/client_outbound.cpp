// A client's outbound side: pushes into its bounded queue, the keep-alive
// pings and their pongs, and the close of a client too slow to take its pushes.
#include "proxy/client/client.h"

#include "platform/log_text.h"
#include "platform/logger.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace wsgate::proxy {

namespace asio = boost::asio;
using platform::Pushed;
using platform::websocket::Opcode;
using Clock = std::chrono::steady_clock;

namespace {

const platform::Bytes kPingPayload = platform::MakeBytes("PING");

}  // namespace

std::optional<std::string> Client::PushMessage(platform::Bytes message) {
  return PushMessage(platform::websocket::OutgoingMessage(std::move(message)));
}

std::optional<std::string> Client::PushMessage(const platform::websocket::OutgoingMessage& message) {
  const std::size_t bytes = message.Plain()->size();
  const Pushed pushed = conn_->Send(message);
  if (pushed == Pushed::Queued) {
    Count(context_.stats.pushes);
    Count(context_.stats.bytesPushed, bytes);
    return std::nullopt;
  }
  Count(context_.stats.pushesFailed);
  if (pushed == Pushed::OverBound) closeSlowClient();
  return fmt::format("push message to client {}[{}] failed", RemoteAddress(), UUID);
}

const void* Client::IoThread() const {
  // One thread runs each io_context: the context names the thread.
  return &asio::query(conn_->executor(), asio::execution::context);
}

void Client::closeSlowClient() {
  reportSlowClient();
  asio::post(conn_->executor(), [self = shared_from_this()] { self->endSlowClient(); });
}

void Client::reportSlowClient() {
  Count(context_.stats.slowClientCloses);
  WSGATE_LOG("client {}[{}] closed for being too slow: over {} bytes queued", RemoteAddress(),
             platform::LogText(UUID), conn_->OutboundBoundBytes());
}

void Client::endSlowClient() {
  setEndReason(DisconnectReason::SlowClient);
  beginClose(Clock::now() + settings_.exchangeCloseWait, CloseKind::SlowClient);
}

void Client::PipeSendMessage() {
  // Posted, as a spawned task would be: the admission goes on first.
  asio::post(conn_->executor(), [self = shared_from_this()] { self->startSendPump(); });
}

void Client::startSendPump() {
  WSGATE_LOG("client {}[{}] waiting for message send", RemoteAddress(), platform::LogText(UUID));
  // The connection owns the handler and calls it only from reads of the
  // inbound pump, which holds the client, so `this` cannot dangle.
  conn_->SetPongHandler([this](std::string_view payload) -> std::optional<std::string> {
    WSGATE_LOG("client {}[{}] got pong message {}", RemoteAddress(), platform::LogText(UUID),
               platform::LogText(payload));
    // A closing client keeps the deadline its Close set: a late pong must
    // not give the read another pongWait.
    if (closing_) return std::nullopt;
    pongDeadline_ = Clock::now() + settings_.pongWait;
    return conn_->SetReadDeadline(*pongDeadline_);
  });
  // Called on the strand while a write is under way, which holds the connection.
  conn_->SetWriteFailureHandler([](std::string error) { WSGATE_LOG("{}", error); });
  pings_.Start(weak_from_this(), [this] { sendPing(); });
}

void Client::sendPing() {
  // Small, and what keeps the pong deadline honest: not held to the bound.
  if (conn_->Send(Opcode::Ping, kPingPayload, platform::Bound::Unchecked) != Pushed::Queued) return;
  WSGATE_LOG("client {}[{}] send ping message PING", RemoteAddress(), platform::LogText(UUID));
  // A peer that answers no ping at all, gone without a FIN, must end too.
  if (!pongDeadline_ && !closing_) setPongDeadline(Clock::now() + settings_.pongWait);
}

void Client::setPongDeadline(Clock::time_point deadline) {
  pongDeadline_ = deadline;
  // Fails only once the socket is closed, when the read has ended already.
  conn_->SetReadDeadline(deadline);
}

void Client::DiscountApplicationWait(Clock::duration waited) {
  if (!pongDeadline_ || closing_) return;
  setPongDeadline(std::min(*pongDeadline_ + waited, Clock::now() + settings_.pongWait));
}

}  // namespace wsgate::proxy
