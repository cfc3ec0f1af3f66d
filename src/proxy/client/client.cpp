// A client's life, in the order it runs. Serve owns the end: it starts the
// pumps, and once the inbound pump has ended (its peer left, a read failed,
// a message ended the client, or a Close cancelled the read) the teardown
// takes the client out of the registry, tells of the disconnection, closes
// the connection and makes the disconnect call. Close and GoAway only make
// the inbound pump end and wait for the teardown to get past a point.
#include "proxy/client/client.h"

#include "platform/escaped_exception.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/client/application_call.h"
#include "proxy/client/query.h"
#include "proxy/client/registry.h"
#include "proxy/client/remote_address.h"
#include "proxy/config/config.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace wsgate::proxy {

namespace asio = boost::asio;
using platform::websocket::MessageType;
using platform::websocket::WhenIdle;
using Clock = std::chrono::steady_clock;

namespace {

// Status 1001 and its reason: the service is stopping.
const platform::Bytes kGoingAwayPayload = platform::MakeBytes(std::string("\x03\xe9going away", 12));
// Status 1012 and its reason: the service restarts and closes its clients
// one after another; they may connect again at once.
const platform::Bytes kServiceRestartPayload = platform::MakeBytes(std::string("\x03\xf4service restart", 17));
// Status 1008 (policy violation) and its reason: the client let its queue pass the bound.
const platform::Bytes kSlowClientPayload = platform::MakeBytes(std::string("\x03\xf0slow client", 13));
// Status 1008 and its reason: the client's events waited for the subscribers past the bound.
const platform::Bytes kEventBacklogPayload = platform::MakeBytes(std::string("\x03\xf0" "event backlog", 15));
// Status 1008 and its reason: the client sent past its message rate.
const platform::Bytes kRateLimitPayload = platform::MakeBytes(std::string("\x03\xf0rate limit exceeded", 21));
// With close_reasons: status 1000 and its reason, a DEL.
const platform::Bytes kClosedByServerPayload =
    platform::MakeBytes(std::string("\x03\xe8" "closed by server", 18));
// With close_reasons: status 4000 (private use) and its reason, a new
// connection under the same id; a page that sees it should not reconnect,
// or two tabs sharing an id knock each other off for ever.
const platform::Bytes kReplacedPayload = platform::MakeBytes(std::string("\x0f\xa0replaced", 10));
// With close_reasons: status 1003 (unsupported data) and its reason.
const platform::Bytes kBinaryPayload =
    platform::MakeBytes(std::string("\x03\xeb" "binary messages are not accepted", 34));

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<Client> Client::NewClient(std::string uuid, std::shared_ptr<platform::websocket::Connection> conn,
                                          ClientRequest request, const ClientContext& context,
                                          const ClientSettings& settings) {
  return std::make_shared<Client>(NewKey(), std::move(uuid), std::move(conn), std::move(request), context, settings);
}

Client::Client(NewKey, std::string uuid, std::shared_ptr<platform::websocket::Connection> conn,
               ClientRequest request, const ClientContext& context, const ClientSettings& settings)
    : UUID(std::move(uuid)),
      joinTime(unixSeconds()),
      conn_(std::move(conn)),
      request_(std::move(request)),
      context_(context),
      settings_(settings),
      pingTimer_(conn_->executor(), &Client::pingDue) {
  const Settings& limits = config().Extra;
  if (limits.ClientMessageRate)
    messageRate_ = std::make_unique<platform::TokenBucket>(*limits.ClientMessageRate, limits.clientMessageBurst());
}

ClientIdentity Client::Identity() const {
  HostPort peer = ClientHostPort(request_.Facts.get(), conn_->RemoteAddress());
  return ClientIdentity{.vars = FinalQuery(request_.RawQuery, config().QueryString),
                        .ip = std::move(peer.host),
                        .port = std::move(peer.port)};
}

void Client::Serve(RequestClients& registry) {
  registry_ = &registry;
  PipeSendMessage();
  asio::co_spawn(conn_->executor(), pumpInbound(shared_from_this()), platform::LogIfEscaped{"inbound pump"});
}

asio::awaitable<bool> Client::startInbound() {
  inboundStarted_ = true;
  ClientIdentity identity = Identity();
  WSGATE_LOG_CLIENT(Info, RemoteAddress(), UUID, "client {}[{}] final query[{}]", RemoteAddress(),
                    platform::LogText(UUID), platform::LogText(identity.vars));
  PublishPresenceEvent(context_, UUID, identity, "connect", std::nullopt);
  HandshakeFacts* facts = request_.Facts.get();
  // The CGI environment keeps the headers; the facts let them go.
  const CgiEnvironment headers = facts ? std::exchange(facts->headers, {}) : CgiEnvironment{};
  const ProxyConfig& config = this->config();
  if (!config.ScriptFileName.empty()) {
    cgiEnv_ = std::make_unique<CgiEnvironment>(
        BuildCgiEnvironment(config, identity.vars, identity.ip, identity.port, UUID, headers));
    SetClaimsVariable(*cgiEnv_, TokenClaims(facts));
  }
  if (facts) registry_->JoinGroups(shared_from_this(), std::exchange(facts->groups, {}));
  MessagePipeline pipeline(*this, std::move(identity), cgiEnv_.get());
  // The application hears of the client before any of its messages.
  ConnectGroups named;
  const PipelineOutcome outcome = co_await pipeline.Connect(named);
  if (endsAfter(outcome)) co_return false;
  registry_->JoinGroups(shared_from_this(), named);
  co_return true;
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
    if (read.failure) {
      // Its answers to its own pings passed the bound: as a push would have.
      if (read.failure->end == platform::websocket::ReadEnd::OverBound) {
        self->reportSlowClient();
        self->endSlowClient();
      }
      self->setEndReason(ReadEndReason(read.failure->end));
      WSGATE_LOG_CLIENT(Info, self->RemoteAddress(), self->UUID, "client {}[{}] read err message failed {}",
                        self->RemoteAddress(), platform::LogText(self->UUID), platform::LogText(read.failure->text));
      break;
    }
    if (read.type != MessageType::Text) {
      WSGATE_LOG_CLIENT(Warn, self->RemoteAddress(), self->UUID, "client {}[{}] read err message type",
                        self->RemoteAddress(), platform::LogText(self->UUID));
      self->setEndReason(DisconnectReason::ProtocolError);
      self->closeKind_ = CloseKind::BinaryMessage;
      break;
    }
    if (!self->withinRate()) break;
    if (!pipeline) pipeline.emplace(*self, self->Identity(), self->cgiEnv_.get());
    if (self->endsAfter(co_await pipeline->Handle(std::move(read.data)))) break;
  }
  co_await self->teardown();
}

bool Client::withinRate() {
  if (!messageRate_ || messageRate_->Take()) return true;
  WSGATE_LOG_CLIENT(Warn, RemoteAddress(), UUID, "client {}[{}] rate limit exceeded", RemoteAddress(),
                    platform::LogText(UUID));
  Count(context_.stats.rateLimitCloses);
  setEndReason(DisconnectReason::RateLimit);
  if (!closing_) closeKind_ = CloseKind::RateLimited;
  return false;
}

bool Client::endsAfter(PipelineOutcome outcome) {
  switch (outcome) {
    case PipelineOutcome::Done: return false;
    case PipelineOutcome::ApplicationFailed: setEndReason(DisconnectReason::FastcgiFailure); return true;
    case PipelineOutcome::EventBacklog:
      setEndReason(DisconnectReason::EventBacklog);
      if (!closing_) closeKind_ = CloseKind::EventBacklog;
      return true;
    // A refused push is a slow or closing client, whose reason is on its way or recorded.
    case PipelineOutcome::AnswerRefused: return true;
  }
  return true;
}

asio::awaitable<void> Client::teardown() {
  auto self = shared_from_this();
  // Only this client's own entry goes: a successor under the same UUID stays.
  registry_->RemoveClient(self);
  PublishPresenceEvent(context_, UUID, Identity(), "disconnect", endReason());
  closing_ = true;
  ending().inboundEnded.Set();
  pingTimer_.Clear();
  // Unless the read already answered the peer's close frame.
  conn_->SendClose(closePayload(closeKind_));
  WSGATE_LOG_CLIENT(Info, RemoteAddress(), UUID, "client {}[{}] disconnected", RemoteAddress(),
                    platform::LogText(UUID));
  co_await conn_->CloseGracefully(settings_.closeFrameWait);
  co_await callDisconnect();
  ending().connectionClosed.Set();
}

asio::awaitable<void> Client::callDisconnect() {
  const ProxyConfig& config = this->config();
  if (config.ScriptFileName.empty() || !config.Extra.fcgiEvents().Disconnect) co_return;
  const ClientIdentity identity = Identity();
  CgiEnvironment env = BuildCgiEnvironment(config, identity.vars, identity.ip, identity.port, UUID);
  SetClaimsVariable(env, TokenClaims(request_.Facts.get()));
  SetEventVariables(env, "disconnect", DisconnectReasonText(endReason()));
  // A stop waits for this call only until its deadline.
  asio::cancellation_signal cancel;
  asio::steady_timer stopDeadline(conn_->executor());
  if (const auto& deadline = ending().stopDeadline) {
    stopDeadline.expires_at(*deadline);
    stopDeadline.async_wait([&cancel](boost::system::error_code ec) {
      if (!ec) cancel.emit(asio::cancellation_type::terminal);
    });
  }
  co_await CallApplication(*this, env, platform::MakeBytes({}), cancel.slot());
  stopDeadline.cancel();
}

platform::Bytes Client::closePayload(CloseKind kind) const {
  switch (kind) {
    case CloseKind::GoingAway:
      return kGoingAwayPayload;
    case CloseKind::ServiceRestart:
      return kServiceRestartPayload;
    case CloseKind::SlowClient:
      return kSlowClientPayload;
    case CloseKind::EventBacklog:
      return kEventBacklogPayload;
    case CloseKind::RateLimited:
      return kRateLimitPayload;
    case CloseKind::BinaryMessage:
    case CloseKind::Normal:
      break;
  }
  if (!config().Extra.closeReasons()) return nullptr;
  if (kind == CloseKind::BinaryMessage) return kBinaryPayload;
  switch (endReason()) {
    case DisconnectReason::ClosedByServer: return kClosedByServerPayload;
    case DisconnectReason::Replaced: return kReplacedPayload;
    default: return nullptr;
  }
}

void Client::beginClose(Clock::time_point exchangeDeadline, CloseKind kind) {
  if (closing_) return;
  closing_ = true;
  closeKind_ = kind;
  // A slow client's close frame goes out at once, in place of what it has
  // not taken; no later push may come before it.
  if (kind == CloseKind::SlowClient) conn_->SendClose(closePayload(kind));
  if (auto error = conn_->CancelRead())
    WSGATE_LOG_CLIENT(Warn, RemoteAddress(), UUID, "client {}[{}] SetReadDeadline failed {}", RemoteAddress(),
                      platform::LogText(UUID), *error);
  // A FastCGI exchange in flight holds the inbound pump; past the deadline it
  // is cancelled rather than waited for.
  auto& timer = ending().exchangeCancelTimer;
  timer = std::make_unique<asio::steady_timer>(conn_->executor(), exchangeDeadline);
  timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!ec && self && !self->inboundEnded()) self->exchangeCancel_.emit(asio::cancellation_type::terminal);
  });
}

// The tasks below run on the connection's strand and hold the client while
// they do. g++ 12 destroys a temporary with captures inside a co_await
// expression twice, so each task is named before it is awaited.

asio::awaitable<void> Client::closeTask(std::shared_ptr<Client> self, DisconnectReason reason) {
  self->setEndReason(reason);
  self->beginClose(Clock::now() + self->settings_.exchangeCloseWait, CloseKind::Normal);
  co_await self->ending().inboundEnded.Wait(self->conn_->executor());
}

asio::awaitable<void> Client::goAwayTask(std::shared_ptr<Client> self, Clock::time_point deadline,
                                         CloseKind kind) {
  self->setEndReason(DisconnectReason::GoingAway);
  self->ending().stopDeadline = deadline;
  self->beginClose(deadline, kind);
  co_await self->ending().connectionClosed.Wait(self->conn_->executor());
}

asio::awaitable<void> Client::Close(DisconnectReason reason) {
  auto task = closeTask(shared_from_this(), reason);
  co_await asio::co_spawn(conn_->executor(), std::move(task), asio::use_awaitable);
}

asio::awaitable<void> Client::CloseHeld(std::shared_ptr<Client> client, DisconnectReason reason) {
  co_await client->Close(reason);
}

asio::awaitable<void> Client::GoAway(Clock::time_point deadline, StopFrame frame) {
  const CloseKind kind = frame == StopFrame::ServiceRestart ? CloseKind::ServiceRestart : CloseKind::GoingAway;
  auto task = goAwayTask(shared_from_this(), deadline, kind);
  co_await asio::co_spawn(conn_->executor(), std::move(task), asio::use_awaitable);
}

}  // namespace wsgate::proxy
