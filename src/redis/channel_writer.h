#pragma once
// Subscriptions: one ChannelWriter per channel a connection subscribed to,
// queueing the published messages on the connection and a ping every 5
// seconds, both held to the connection's bound; a MultiChannelWriter is the
// reply of one SUBSCRIBE: a confirmation per channel named, and the writers
// of the channels it newly subscribed, which the connection then starts
// (subscriptions.h).
#include "platform/bytes.h"
#include "platform/outbound_frame.h"
#include "platform/piece_source.h"
#include "platform/repeated_log_line.h"
#include "platform/ticker.h"
#include "redis/client.h"
#include "redis/message_source.h"
#include "redis/reply.h"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::redis {

class Connection;

// Period of the ping frames that reveal a vanished subscriber.
inline constexpr std::chrono::seconds kPingPeriod{5};

// A message published on one channel, as each of the channel's writers
// queues it: the frame of each protocol and the log text are made once and
// serve every writer of that publish, and so is the "read" line each writer
// logs, formatted once for all of them where the log allows (repeated_log_line.h).
// A small message goes into each frame whole; a larger one stays the pieces
// it was made as, which each queue makes a piece at a time as it writes
// them, so no frame holds it whole. On the publishing thread.
class MessageFrame {
 public:
  // The message `make` makes. The encoded frames hold `companion`, when
  // given, until no queue holds them.
  MessageFrame(const std::string& channelName, const MessageSource& make,
               std::shared_ptr<const void> companion = nullptr);
  // Whether `make` made no message, or an empty one.
  bool Empty() const { return !message_ || message_->Size() == 0; }
  // The frame encoded for `protocol`, shared by every queue it goes to;
  // null when it cannot be encoded.
  const platform::OutboundFrame* Encoded(Protocol protocol);
  const std::string& LogText();
  // The "read" line of `subscriber`, to whom the frame was queued.
  void LogDelivered(const std::string& subscriber);
  // Writes the "read" lines held, before any other line of this thread.
  void FlushLog();

 private:
  struct Encoding {
    bool made = false;
    std::optional<platform::OutboundFrame> frame;
  };
  Encoding& encoding(Protocol protocol) { return protocol == Protocol::Resp3 ? resp3_ : resp2_; }
  std::optional<platform::OutboundFrame> encode(Protocol protocol) const;

  const std::string& channelName_;
  const std::shared_ptr<const void> companion_;
  const platform::SharedPieces message_;
  Encoding resp2_;
  Encoding resp3_;
  std::optional<std::string> logText_;
  std::optional<platform::RepeatedLogLine> readLines_;
};

class ChannelWriter : public std::enable_shared_from_this<ChannelWriter> {
 public:
  // `connection` is the subscribing connection, whose queue the writer
  // feeds; `protocol` is the one the connection speaks when it subscribes.
  ChannelWriter(std::string name, ConnectionId owner, std::string channelName,
                const std::shared_ptr<Connection>& connection, Protocol protocol = Protocol::Resp2);
  // A writer for the connection of `client`, named by its address.
  static std::shared_ptr<ChannelWriter> New(const Client& client, std::string channelName);

  // Queues the message on the connection and returns at once; never waits
  // for the subscriber. One that let its queue pass the bound is
  // disconnected. The error is made once per writer.
  const Error& PublishMessage(const platform::Bytes& message);
  // The same for a publish to all writers of this writer's channel.
  const Error& PublishMessage(MessageFrame& frame);
  // Starts the pings, once the confirmation has gone out with the reply of
  // the SUBSCRIBE. On the connection's strand.
  void Start();
  // Takes no more messages: after an UNSUBSCRIBE. On the strand.
  void End();
  // The same at the end of the connection, with its write failure, if any,
  // which the writer logs.
  void EndWithConnection(const boost::system::error_code& writeFailure);

  const std::string Name;         // subscriber's client address, for log lines
  const ConnectionId Owner;       // the subscribing connection, which removes the writer at its end
  const std::string ChannelName;
  const Protocol Proto;

 private:
  void ping();
  // Queues one frame; a subscriber that let its queue pass the bound is
  // disconnected, with a line that goes after the lines `held` holds.
  // Whether the frame was queued.
  bool queue(Connection& conn, platform::OutboundFrame frame, MessageFrame* held = nullptr);

  const std::weak_ptr<Connection> conn_;
  std::atomic<bool> active_{true};
  platform::Ticker pings_;
  const Error closedError_;
};

class MultiChannelWriter final : public ReplyWriter {
 public:
  // Every confirmation, in order.
  WriteResult WriteTo(Sink& w) const override;

  // One per channel named, a channel named again included, as redis-server confirms.
  std::vector<ValueList> Confirmations;
  // One per channel newly subscribed.
  std::vector<std::shared_ptr<ChannelWriter>> ChannelWriters;
};

}  // namespace wsgate::redis
