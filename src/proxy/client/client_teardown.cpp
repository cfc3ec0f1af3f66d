// How a client ends, in one place. Serve owns the end: it starts the pumps,
// and once the inbound pump has ended (its peer left, a read failed, or a
// Close made it fail) it takes the client out of the registry, closes the
// outbound queue, logs the disconnection and closes the connection. Close
// and GoAway only make the inbound pump end and wait for the teardown to get
// past a point.
#include "platform/escaped_exception.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/client/client.h"
#include "proxy/client/lifecycle_events.h"
#include "proxy/client/registry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wsgate::proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Status 1001 and its reason: the service is stopping.
const platform::Bytes kGoingAwayPayload = platform::MakeBytes(std::string("\x03\xe9going away", 12));
// Status 1008 (policy violation) and its reason: the client let its queue pass the bound.
const platform::Bytes kSlowClientPayload = platform::MakeBytes(std::string("\x03\xf0slow client", 13));

}  // namespace

platform::Bytes Client::closePayload(CloseKind kind) {
  switch (kind) {
    case CloseKind::GoingAway:
      return kGoingAwayPayload;
    case CloseKind::SlowClient:
      return kSlowClientPayload;
    case CloseKind::Normal:
      break;
  }
  return nullptr;
}

void Client::Serve(RequestClients& registry) {
  registry_ = &registry;
  PipeSendMessage();
  asio::co_spawn(conn_->executor(), pumpInbound(shared_from_this()), platform::LogIfEscaped{"inbound pump"});
}

asio::awaitable<void> Client::teardown() {
  auto self = shared_from_this();
  // Only this client's own entry goes: a successor under the same UUID stays.
  registry_->RemoveClient(self);
  PublishDisconnectEvent(*this);
  closing_ = true;
  inboundEnded_.Set();
  pings_.Stop();
  // Unless the read already answered the peer's close frame.
  conn_->SendClose(closePayload(closeKind_));
  WSGATE_LOG("client {}[{}] disconnected", RemoteAddress(), platform::LogText(UUID));
  co_await conn_->CloseGracefully(settings_.closeFrameWait);
  co_await CallDisconnect(*this);
  connectionClosed_.Set();
}

void Client::beginClose(Clock::time_point exchangeDeadline, CloseKind kind) {
  if (closing_) return;
  closing_ = true;
  closeKind_ = kind;
  // A slow client's close frame goes out at once, in place of what it has
  // not taken; no later push may come before it.
  if (kind == CloseKind::SlowClient) conn_->SendClose(closePayload(kind));
  if (auto error = conn_->SetReadDeadline(Clock::now()))
    WSGATE_LOG("client {}[{}] SetReadDeadline failed {}", RemoteAddress(), platform::LogText(UUID), *error);
  // A FastCGI exchange in flight holds the inbound pump; past the deadline it
  // is cancelled rather than waited for.
  exchangeCancelTimer_ = std::make_unique<asio::steady_timer>(conn_->executor(), exchangeDeadline);
  exchangeCancelTimer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!ec && self && !self->inboundEnded_.IsSet()) self->exchangeCancel_.emit(asio::cancellation_type::terminal);
  });
}

// The tasks below run on the connection's strand and hold the client while
// they do. g++ 12 destroys a temporary with captures inside a co_await
// expression twice, so each task is named before it is awaited.

asio::awaitable<void> Client::closeTask(std::shared_ptr<Client> self, DisconnectReason reason) {
  self->SetEndReason(reason);
  self->beginClose(Clock::now() + self->settings_.exchangeCloseWait, CloseKind::Normal);
  co_await self->inboundEnded_.Wait(self->conn_->executor());
}

asio::awaitable<void> Client::goAwayTask(std::shared_ptr<Client> self, Clock::time_point deadline) {
  self->SetEndReason(DisconnectReason::GoingAway);
  self->stopDeadline_ = deadline;
  self->beginClose(deadline, CloseKind::GoingAway);
  co_await self->connectionClosed_.Wait(self->conn_->executor());
}

asio::awaitable<void> Client::Close(DisconnectReason reason) {
  auto task = closeTask(shared_from_this(), reason);
  co_await asio::co_spawn(conn_->executor(), std::move(task), asio::use_awaitable);
}

asio::awaitable<void> Client::GoAway(Clock::time_point deadline) {
  auto task = goAwayTask(shared_from_this(), deadline);
  co_await asio::co_spawn(conn_->executor(), std::move(task), asio::use_awaitable);
}

}  // namespace wsgate::proxy
