#pragma once
// The gateway's record of one accepted WebSocket connection: its outbound
// queue, the outbound pump (pings, messages, the final close frame), the
// inbound pump, and its end (client_teardown.cpp), which ties the end of the
// connection to its removal from the registry.
//
// The pumps and the end run on the connection's strand; PushMessage, Close
// and GoAway may be called from any thread.
#include "platform/bytes.h"
#include "platform/handoff.h"
#include "platform/websocket/connection.h"
#include "proxy/client/client_context.h"
#include "proxy/client/handshake_facts.h"
#include "proxy/client/strand_event.h"
#include "proxy/client/query.h"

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
  // Each pong extends the read deadline by this much.
  std::chrono::steady_clock::duration pongWait = 30s;
  // How long the teardown lets the outbound pump finish its close frame, and
  // then the peer answer it, before the socket is closed; a slow peer must
  // not hold the connection.
  std::chrono::steady_clock::duration closeFrameWait = 1s;
  // How long a Close lets a FastCGI exchange in flight finish, so that its
  // answer still reaches the client, before it cancels the exchange.
  std::chrono::steady_clock::duration exchangeCloseWait = 5s;
};

// What the client keeps of its upgrade request.
struct ClientRequest {
  std::string Target;     // the request target as received
  std::string RawQuery;   // after "?", without a fragment, not decoded
  QueryValues Query;      // RawQuery decoded
  std::unique_ptr<HandshakeFacts> Facts;  // null unless a setting kept some
};

class RequestClients;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Made only by RequestClients::AddNewClient.
  static std::shared_ptr<Client> NewClient(std::string uuid, std::shared_ptr<platform::websocket::Connection> conn,
                                           ClientRequest request, const ClientContext& context,
                                           ClientSettings settings = {});

  const std::string UUID;
  // Creation time in whole seconds since the Unix epoch.
  const std::int64_t joinTime;

  const ClientRequest& request() const { return request_; }
  const ClientContext& context() const { return context_; }
  // Host and port of the peer, an IPv6 host in square brackets; the client's
  // behind a trusted proxy.
  const std::string& RemoteAddress() const { return ClientAddress(request_.Facts.get(), conn_->RemoteAddress()); }
  const std::shared_ptr<platform::websocket::Connection>& connection() const { return conn_; }

  // Hands the message to the outbound pump if it is waiting at this instant;
  // otherwise drops it and returns "push message to client %s[%s] failed".
  // Never waits.
  std::optional<std::string> PushMessage(platform::Bytes message);

  // Starts the outbound pump as a task of its own on the connection's strand;
  // it runs until the queue is closed or a write fails. Between items it
  // waits as a plain completion handler, not as a suspended coroutine, so an
  // idle connection keeps no coroutine frame for it.
  void PipeSendMessage();
  // The inbound pump; runs until a read fails or a binary message arrives.
  boost::asio::awaitable<void> PipeReadMessage();

  // Runs the client from its registration to the end of its connection:
  // both pumps, then its removal from `registry`, the close frame, the log
  // line "disconnected" and the close of the socket. The one owner of the
  // client's end; runs on the connection's strand.
  boost::asio::awaitable<void> Serve(RequestClients& registry);

  // Ends the client: its pending read fails at once, and a FastCGI exchange
  // in flight gets exchangeCloseWait to finish before it is cancelled.
  // Returns once the inbound pump has ended and the client has left the
  // registry; a later Close changes nothing and returns at the same point.
  boost::asio::awaitable<void> Close();
  // Ends the client for a stop of the service: as Close, but an exchange in
  // flight may run until `deadline`, and the close frame says 1001 "going
  // away". Returns once the connection is closed.
  boost::asio::awaitable<void> GoAway(std::chrono::steady_clock::time_point deadline);
  // The inbound pump's FastCGI exchange listens here for Close's cancel.
  boost::asio::cancellation_slot ExchangeCancelSlot() { return exchangeCancel_.slot(); }

 private:
  // What the outbound pump is handed: a message, maybe begun by its pusher.
  struct OutboundMessage {
    platform::Bytes text;
    bool writeStarted = false;  // the socket took part of it; the pump sends the rest
  };
  Client(std::string uuid, std::shared_ptr<platform::websocket::Connection> conn, ClientRequest request,
         const ClientContext& context, ClientSettings settings);
  // Makes the inbound pump end, once: its read fails at once, and an
  // exchange still in flight at `exchangeDeadline` is cancelled.
  void beginClose(std::chrono::steady_clock::time_point exchangeDeadline, bool goingAway);
  void startSendPump();
  void waitForNextSend();
  // One item of the outbound pump; false when the pump ends.
  static boost::asio::awaitable<bool> sendItem(std::shared_ptr<Client> self, platform::Received<OutboundMessage> got);
  void sendPumpEnded();
  static boost::asio::awaitable<void> closeTask(std::shared_ptr<Client> self);
  static boost::asio::awaitable<void> goAwayTask(std::shared_ptr<Client> self,
                                                 std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<platform::websocket::Connection> conn_;
  ClientRequest request_;
  const ClientContext& context_;
  ClientSettings settings_;
  std::shared_ptr<platform::Handoff<OutboundMessage>> message_;
  // The state of the end, on the strand only.
  bool closing_ = false;           // a Close began, or the inbound pump ended
  bool goingAway_ = false;         // the close frame says 1001 "going away"
  StrandEvent inboundEnded_;       // the inbound pump ended and the entry is gone
  StrandEvent connectionClosed_;   // the socket is closed: Serve is done
  bool pumpRunning_ = false;
  std::chrono::steady_clock::time_point nextTick_;  // the outbound pump's next ping
  boost::asio::steady_timer* pumpEndWaiter_ = nullptr;
  boost::asio::cancellation_signal exchangeCancel_;
  std::unique_ptr<boost::asio::steady_timer> exchangeCancelTimer_;  // made by the first Close
};

}  // namespace wsgate::proxy
