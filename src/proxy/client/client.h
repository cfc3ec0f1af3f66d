#pragma once
// The gateway's record of one accepted WebSocket connection, and the owner of
// its life. client.cpp holds the life in order: Serve starts it, startInbound
// announces the client (connect event, connect call), pumpInbound takes its
// messages, teardown ends it (removal from the registry, disconnect event,
// close frame, close, disconnect call); Close and GoAway make it end. Why it
// ended is recorded by the client alone, from the typed end of its read or
// the outcome of its pipeline. client_outbound.cpp holds the outbound side:
// pushes, pings, pongs and the slow-client close. What each message goes
// through is the MessagePipeline's.
//
// The pumps and the end run on the connection's strand; PushMessage, Close
// and GoAway may be called from any thread.
#include "platform/bytes.h"
#include "platform/sweep.h"
#include "platform/token_bucket.h"
#include "platform/websocket/connection.h"
#include "proxy/client/client_context.h"
#include "proxy/client/connection_limits.h"
#include "proxy/client/disconnect_reason.h"
#include "proxy/client/event_backlog.h"
#include "proxy/client/cgi_environment.h"
#include "proxy/client/handshake_facts.h"
#include "proxy/client/message_pipeline.h"
#include "proxy/client/presence_event.h"
#include "proxy/client/strand_event.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wsgate::proxy {

using namespace std::chrono_literals;

struct ClientSettings {
  // Period of the keep-alive pings.
  std::chrono::steady_clock::duration pingPeriod = 15s;
  // The first ping arms the read deadline this far ahead, and each pong
  // moves it this far ahead again.
  std::chrono::steady_clock::duration pongWait = 30s;
  // How long the teardown lets what is queued, the close frame last, go
  // out, and then the peer answer it, before the socket is closed; a slow
  // peer must not hold the connection.
  std::chrono::steady_clock::duration closeFrameWait = 1s;
  // How long a Close lets a FastCGI exchange in flight finish, so that its
  // answer still reaches the client, before it cancels the exchange.
  std::chrono::steady_clock::duration exchangeCloseWait = 5s;
};

// What the client keeps of its upgrade request: no more than its events,
// calls and log lines need, since an idle client holds it for as long as it lasts.
struct ClientRequest {
  std::string RawQuery;   // after "?", without a fragment, not decoded
  std::unique_ptr<HandshakeFacts> Facts;  // null unless a setting kept some
  // The client's place under max_clients and max_clients_per_ip, held for as
  // long as the client lasts; null without either.
  std::unique_ptr<ConnectionLimits::Ticket> Place;
  // The configuration the handshake was admitted under: the client keeps
  // it, so a reload reaches the clients that connect after it. The
  // registry gives the current one to a request that comes without.
  std::shared_ptr<const ProxyConfig> Config;
};

class RequestClients;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Made only by RequestClients::AddNewClient; `context` and `settings` are
  // the registry's, held once for all its clients.
  static std::shared_ptr<Client> NewClient(std::string uuid, std::shared_ptr<platform::websocket::Connection> conn,
                                           ClientRequest request, const ClientContext& context,
                                           const ClientSettings& settings);
  // Only NewClient has the key: one allocation holds the client and its count.
  class NewKey {
    friend class Client;
    NewKey() = default;
  };
  Client(NewKey, std::string uuid, std::shared_ptr<platform::websocket::Connection> conn, ClientRequest request,
         const ClientContext& context, const ClientSettings& settings);

  const std::string UUID;
  // Creation time in whole seconds since the Unix epoch.
  const std::int64_t joinTime;

  const ClientRequest& request() const { return request_; }
  const ClientContext& context() const { return context_; }
  // The configuration the client was admitted under.
  const ProxyConfig& config() const { return *request_.Config; }
  // Host and port of the peer, an IPv6 host in square brackets; the client's
  // behind a trusted proxy.
  const std::string& RemoteAddress() const { return ClientAddress(request_.Facts.get(), conn_->RemoteAddress()); }
  const std::shared_ptr<platform::websocket::Connection>& connection() const { return conn_; }
  // What the client's events and calls say of it.
  ClientIdentity Identity() const;
  // The io thread its connection runs on, as a key that tells threads apart
  // (ClientsByThread); the same for the client's whole life.
  const void* IoThread() const;

  // Queues the message for the client and returns at once; never waits.
  // Fails with "push message to client %s[%s] failed" once the connection
  // is closing, or when the client let its queue pass the bound: such a
  // client is too slow and is closed with status 1008 "slow client".
  std::optional<std::string> PushMessage(platform::Bytes message);
  // The same for a message shared with other clients (a broadcast): it is
  // deflated at most once for all that agreed to the same window.
  std::optional<std::string> PushMessage(const platform::websocket::OutgoingMessage& message);

  // Starts the outbound side on the connection's strand: the keep-alive
  // pings, queued like any frame, and the pong handler. Between pings the
  // client waits in its io thread's sweep, with no timer or pending
  // operation of its own.
  void PipeSendMessage();

  // Runs the client from its registration to the end of its connection:
  // both pumps, then its removal from `registry`, the close frame, the log
  // line "disconnected" and the close of the socket. The one owner of the
  // client's end; called on the connection's strand, returns once the
  // inbound pump waits for its first message.
  void Serve(RequestClients& registry);

  // Ends the client: its pending read fails at once, and a FastCGI exchange
  // in flight gets exchangeCloseWait to finish before it is cancelled.
  // Returns once the inbound pump has ended and the client has left the
  // registry; a later Close changes nothing and returns at the same point.
  // `reason` is the one its disconnect tells, unless it ended for another first.
  boost::asio::awaitable<void> Close(DisconnectReason reason = DisconnectReason::ClosedByServer);
  // Close for a caller that does not own the client: holds it until the
  // close is done, since the registry may let go of it first.
  static boost::asio::awaitable<void> CloseHeld(std::shared_ptr<Client> client,
                                                DisconnectReason reason = DisconnectReason::ClosedByServer);
  // What the close frame of a stop says: 1001 "going away" when the service
  // stops, 1012 "service restart" when it closes its clients one after
  // another for a restart, so that they come back elsewhere, not all at once.
  enum class StopFrame { GoingAway, ServiceRestart };
  // Ends the client for a stop of the service: as Close, but an exchange in
  // flight may run until `deadline`, and the close frame says `frame`.
  // Returns once the connection is closed.
  boost::asio::awaitable<void> GoAway(std::chrono::steady_clock::time_point deadline,
                                      StopFrame frame = StopFrame::GoingAway);
  // The inbound pump's FastCGI exchange listens here for Close's cancel.
  boost::asio::cancellation_slot ExchangeCancelSlot() { return exchangeCancel_.slot(); }
  // On the strand: the inbound pump waited `waited` for the application,
  // reading nothing, so pongs that came meanwhile are unread: the pong
  // deadline moves on by as much, to no more than pongWait from now.
  void DiscountApplicationWait(std::chrono::steady_clock::duration waited);
  // On the strand: the bytes of this client's events that wait for subscribers.
  EventBacklog& eventBacklog() { return eventBacklog_; }

 private:
  // How the connection ends, as its close frame says.
  enum class CloseKind : std::uint8_t { Normal, GoingAway, ServiceRestart, SlowClient, EventBacklog, RateLimited, BinaryMessage };

  // The life, in order (client.cpp).
  // Before the first message: the final query, the connect event, the CGI
  // environment and the connect call; false ends the client.
  boost::asio::awaitable<bool> startInbound();
  // The inbound pump, from where it stopped: it reads until nothing more has
  // arrived, leaves the wait for readability to the connection as a
  // completion handler, which spawns it again, and ends; an idle client
  // keeps no coroutine frame. Once a read fails, a binary message arrives or
  // a message ends the client, the teardown follows.
  static boost::asio::awaitable<void> pumpInbound(std::shared_ptr<Client> self);
  // Whether the message just read is within client_message_rate; if not,
  // records the end and logs it once.
  bool withinRate();
  // Whether the pump ends after `outcome`, and if so records why.
  bool endsAfter(PipelineOutcome outcome);
  // The end of the client, once its inbound pump has ended.
  boost::asio::awaitable<void> teardown();
  // The disconnect call, when configured; made after every call for the
  // client's messages has ended. Its answer is dropped and its failure only
  // logged. Once a stop has begun it is cancelled at the stop's deadline.
  boost::asio::awaitable<void> callDisconnect();

  // How the end is brought about (client.cpp).
  // Records why the client ends; the first reason recorded stays.
  void setEndReason(DisconnectReason reason) {
    if (!endReason_) endReason_ = reason;
  }
  DisconnectReason endReason() const { return endReason_.value_or(DisconnectReason::ReadError); }
  // Makes the inbound pump end, once: its read is cancelled, and an
  // exchange still in flight at `exchangeDeadline` is cancelled.
  void beginClose(std::chrono::steady_clock::time_point exchangeDeadline, CloseKind kind);
  // The close frame's payload; without close_reasons, empty for a Normal or BinaryMessage end.
  platform::Bytes closePayload(CloseKind kind) const;
  static boost::asio::awaitable<void> closeTask(std::shared_ptr<Client> self, DisconnectReason reason);
  static boost::asio::awaitable<void> goAwayTask(std::shared_ptr<Client> self,
                                                 std::chrono::steady_clock::time_point deadline, CloseKind kind);

  // The outbound side (client_outbound.cpp).
  void startSendPump();
  // From the sweep: the next ping is due.
  static void pingDue(std::shared_ptr<void> owner);
  // The connection's pong handler: moves the pong deadline on.
  static std::optional<std::string> gotPong(void* owner, std::string_view payload);
  void sendPing();
  // From the pusher's thread: the client let its queue pass the bound.
  void closeSlowClient();
  // Counts and logs a client found too slow; from any thread.
  void reportSlowClient();
  // On the strand: ends a client found too slow.
  void endSlowClient();
  // On the strand: moves the read deadline that a pong must beat.
  void setPongDeadline(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<platform::websocket::Connection> conn_;
  ClientRequest request_;
  const ClientContext& context_;
  const ClientSettings& settings_;
  // Every pingPeriod from the start of the outbound side; a ping missed
  // while the strand was busy is not made up.
  platform::SweepTimer pingTimer_;
  std::chrono::steady_clock::time_point nextPing_{};
  // The read deadline a pong must beat; armed by the first ping. Unarmed:
  // a time no read reaches, so the deadline costs one word.
  static constexpr std::chrono::steady_clock::time_point kNoPongDeadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point pongDeadline_ = kNoPongDeadline;
  EventBacklog eventBacklog_;
  RequestClients* registry_ = nullptr;  // set by Serve
  std::unique_ptr<CgiEnvironment> cgiEnv_;  // made when the inbound pump starts, with a script only
  std::unique_ptr<platform::TokenBucket> messageRate_;  // with client_message_rate only; on the strand
  bool inboundStarted_ = false;
  // The state of the end, on the strand only.
  bool closing_ = false;           // a Close began, or the inbound pump ended
  CloseKind closeKind_ = CloseKind::Normal;
  std::optional<DisconnectReason> endReason_;
  boost::asio::cancellation_signal exchangeCancel_;
  // What only the end waits on, made by its first step: an idle client,
  // which most are, keeps a null pointer.
  struct Ending {
    StrandEvent inboundEnded;      // the inbound pump ended and the entry is gone
    StrandEvent connectionClosed;  // the socket is closed: the teardown is done
    std::unique_ptr<boost::asio::steady_timer> exchangeCancelTimer;  // made by the first Close
    std::optional<std::chrono::steady_clock::time_point> stopDeadline;  // set by GoAway
  };
  Ending& ending() {
    if (!ending_) ending_ = std::make_unique<Ending>();
    return *ending_;
  }
  bool inboundEnded() const { return ending_ && ending_->inboundEnded.IsSet(); }
  std::unique_ptr<Ending> ending_;
};

}  // namespace wsgate::proxy
