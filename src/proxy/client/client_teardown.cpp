// How a client ends, in one place. Serve owns the end: it runs the pumps,
// and once the inbound pump has ended (its peer left, a read failed, or a
// Close made it fail) it takes the client out of the registry, closes the
// outbound queue, logs the disconnection and closes the connection. Close
// and GoAway only make the inbound pump end and wait for Serve to get past
// a point.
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

asio::awaitable<void> Client::Serve(RequestClients& registry) {
  auto self = shared_from_this();
  PipeSendMessage();
  co_await PipeReadMessage();
  // Only this client's own entry goes: a successor under the same UUID stays.
  registry.RemoveClient(self);
  PublishDisconnectEvent(*this);
  closing_ = true;
  inboundEnded_.Set();
  message_->close();  // the outbound pump writes the close frame and stops
  WSGATE_LOG("client {}[{}] disconnected", RemoteAddress(), platform::LogText(UUID));
  if (pumpRunning_) {
    // A slow peer must not hold the connection for its close frame.
    asio::steady_timer waiter(conn_->executor(), settings_.closeFrameWait);
    pumpEndWaiter_ = &waiter;
    co_await waiter.async_wait(asio::as_tuple(asio::use_awaitable));
    pumpEndWaiter_ = nullptr;
  }
  co_await conn_->CloseGracefully(settings_.closeFrameWait);
  co_await CallDisconnect(*this);
  connectionClosed_.Set();
}

void Client::sendPumpEnded() {
  pumpRunning_ = false;
  if (pumpEndWaiter_) pumpEndWaiter_->cancel();
}

void Client::beginClose(Clock::time_point exchangeDeadline, bool goingAway) {
  if (closing_) return;
  closing_ = true;
  goingAway_ = goingAway;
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
  self->beginClose(Clock::now() + self->settings_.exchangeCloseWait, false);
  co_await self->inboundEnded_.Wait();
}

asio::awaitable<void> Client::goAwayTask(std::shared_ptr<Client> self, Clock::time_point deadline) {
  self->SetEndReason(DisconnectReason::GoingAway);
  self->stopDeadline_ = deadline;
  self->beginClose(deadline, true);
  co_await self->connectionClosed_.Wait();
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
