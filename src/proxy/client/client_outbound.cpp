// A client's outbound side: pushes into its bounded queue, the keep-alive
// pings and their pongs, and the close of a client too slow to take its pushes.
#include "proxy/client/client.h"

#include "platform/log_text.h"
#include "platform/logger.h"

#include <boost/asio/dispatch.hpp>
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
  WSGATE_LOG_CLIENT(Warn, RemoteAddress(), UUID, "client {}[{}] closed for being too slow: over {} bytes queued",
                    RemoteAddress(), platform::LogText(UUID), conn_->OutboundBoundBytes());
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
  WSGATE_LOG_CLIENT(Debug, RemoteAddress(), UUID, "client {}[{}] waiting for message send", RemoteAddress(),
                    platform::LogText(UUID));
  // The connection calls it only from reads of the inbound pump, which
  // holds the client, so the owner cannot dangle.
  conn_->SetPongHandler(&Client::gotPong, this);
  // Called on the strand while a write is under way, which holds the connection.
  conn_->SetWriteFailureHandler([](std::string error) { WSGATE_LOG(Warn, "{}", error); });
  pingTimer_.SetOwner(weak_from_this());
  nextPing_ = Clock::now() + settings_.pingPeriod;
  pingTimer_.Set(nextPing_);
}

void Client::pingDue(std::shared_ptr<void> owner) {
  auto self = std::static_pointer_cast<Client>(std::move(owner));
  const auto strand = self->conn_->executor();
  asio::dispatch(strand, [self = std::move(self)] {
    // The teardown stopped the pings.
    if (self->inboundEnded()) return;
    const auto now = Clock::now();
    while (self->nextPing_ <= now) self->nextPing_ += self->settings_.pingPeriod;
    self->sendPing();
    self->pingTimer_.Set(self->nextPing_);
  });
}

std::optional<std::string> Client::gotPong(void* owner, std::string_view payload) {
  Client& self = *static_cast<Client*>(owner);
  WSGATE_LOG_CLIENT(Debug, self.RemoteAddress(), self.UUID, "client {}[{}] got pong message {}", self.RemoteAddress(),
                    platform::LogText(self.UUID), platform::LogText(payload));
  // A closing client keeps the deadline its Close set: a late pong must
  // not give the read another pongWait.
  if (self.closing_) return std::nullopt;
  self.pongDeadline_ = Clock::now() + self.settings_.pongWait;
  return self.conn_->SetReadDeadline(self.pongDeadline_);
}

void Client::sendPing() {
  // Small, and what keeps the pong deadline honest: not held to the bound.
  if (conn_->Send(Opcode::Ping, kPingPayload, platform::Bound::Unchecked) != Pushed::Queued) return;
  WSGATE_LOG_CLIENT(Debug, RemoteAddress(), UUID, "client {}[{}] send ping message PING", RemoteAddress(),
                    platform::LogText(UUID));
  // A peer that answers no ping at all, gone without a FIN, must end too.
  if (pongDeadline_ == kNoPongDeadline && !closing_) setPongDeadline(Clock::now() + settings_.pongWait);
}

void Client::setPongDeadline(Clock::time_point deadline) {
  pongDeadline_ = deadline;
  // Fails only once the socket is closed, when the read has ended already.
  conn_->SetReadDeadline(deadline);
}

void Client::DiscountApplicationWait(Clock::duration waited) {
  if (pongDeadline_ == kNoPongDeadline || closing_) return;
  setPongDeadline(std::min(pongDeadline_ + waited, Clock::now() + settings_.pongWait));
}

}  // namespace wsgate::proxy
