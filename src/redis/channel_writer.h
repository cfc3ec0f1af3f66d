#pragma once
// Subscriptions: one ChannelWriter per channel a connection subscribed to,
// streaming the published messages and a ping every 5 seconds; a
// MultiChannelWriter is the reply of one SUBSCRIBE: the confirmations of its
// writers, which the connection then runs (subscriptions.h).
#include "platform/bytes.h"
#include "platform/handoff.h"
#include "redis/client.h"
#include "redis/reply.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wsgate::redis {

class Connection;

// Period of the ping frames that reveal a vanished subscriber.
inline constexpr std::chrono::seconds kPingPeriod{5};

// What a writer loop is handed: a published message, maybe begun by its publisher.
struct Published {
  platform::Bytes message;
  bool writeStarted = false;  // the socket took part of the frame; the loop sends the rest
};

using Inbox = platform::Handoff<Published>;

// A connection's end signal: closed once when the connection ends, which
// wakes every writer that watches it.
class EndSignal {
 public:
  void Close();
  bool Closed() const;
  // Closes `inbox` when the signal closes, at once if it already has.
  void Watch(const std::shared_ptr<Inbox>& inbox);

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Inbox>> watchers_;
};

// A message published on one channel, as each of the channel's writers
// sends it: the frame of each protocol and the log text are made once, when
// a publisher first writes them itself, and serve every writer of that
// publish.
class MessageFrame {
 public:
  MessageFrame(const std::string& channelName, platform::Bytes message);
  const platform::Bytes& Message() const { return message_; }
  // The frame encoded for `protocol`, shared with a write that the socket
  // took only part of; null when it cannot be encoded.
  const platform::Bytes* Encoded(Protocol protocol);
  const std::string& LogText();

 private:
  struct Encoding {
    bool made = false;
    platform::Bytes bytes;
  };
  Encoding& encoding(Protocol protocol) { return protocol == Protocol::Resp3 ? resp3_ : resp2_; }

  const std::string& channelName_;
  const platform::Bytes message_;
  Encoding resp2_;
  Encoding resp3_;
  std::optional<std::string> logText_;
};

class ChannelWriter {
 public:
  // `connectionExecutor` is the strand of the subscribing connection: the
  // writer loop runs there and receives from the inbox there.
  // `protocol` is the one the connection speaks when it subscribes.
  ChannelWriter(std::string name, ConnectionId owner, std::string channelName, ValueList firstReply,
                boost::asio::any_io_executor connectionExecutor, Protocol protocol = Protocol::Resp2);
  // A writer for the connection of `client`, named by its address.
  static std::shared_ptr<ChannelWriter> New(const Client& client, std::string channelName, ValueList firstReply);

  // Non-blocking hand-off: delivered only while the loop waits for it. The
  // publisher then writes the frame itself when the socket takes it at
  // once, so the loop need not wake up for it. The error is made once per
  // writer: under load most hand-offs fail.
  const Error& PublishMessage(const platform::Bytes& message);
  // The same for a publish to all writers of this writer's channel.
  const Error& PublishMessage(MessageFrame& frame);
  // The writer loop, started once FirstReply has gone out with the reply of
  // the SUBSCRIBE; returns when a write fails, the connection ends or the
  // inbox is closed by an UNSUBSCRIBE.
  boost::asio::awaitable<WriteResult> WriteTo(Connection& conn);

  const std::string Name;         // subscriber's client address, for log lines
  const ConnectionId Owner;       // the subscribing connection, which removes the writer at its end
  const std::string ChannelName;
  const ValueList FirstReply;
  const std::shared_ptr<Inbox> ReplyChannel;
  const Protocol Proto;

 private:
  boost::asio::awaitable<WriteResult> writeFrame(Connection& conn, const ValueList& frame);
  // Set before the loop first waits; valid whenever the loop waits, since
  // the loop's caller keeps the connection.
  Connection* conn_ = nullptr;
  const Error closedError_;
};

class MultiChannelWriter final : public ReplyWriter {
 public:
  // The FirstReply of every writer, in order.
  WriteResult WriteTo(Sink& w) const override;

  std::vector<std::shared_ptr<ChannelWriter>> ChannelWriters;
};

}  // namespace wsgate::redis
