#include "redis/channel_writer.h"

#include "platform/logger.h"
#include "redis/connection.h"

#include <fmt/format.h>

namespace wsgate::redis {

namespace {

const platform::Bytes kPingMessage = platform::MakeBytes("PING");

// The bytes of a message frame beside its channel name and message: the
// array and bulk headers, "message" and the line ends.
constexpr std::size_t kFrameOverhead = 64;

// The frame a writer sends for one published message (or its ping).
ValueList messageValues(const std::string& channelName, platform::Bytes message) {
  return {std::string("message"), channelName, std::move(message)};
}

}  // namespace

ChannelWriter::ChannelWriter(std::string name, ConnectionId owner, std::string channelName,
                             const std::shared_ptr<Connection>& connection, Protocol protocol)
    : Name(std::move(name)),
      Owner(owner),
      ChannelName(std::move(channelName)),
      Proto(protocol),
      conn_(connection),
      pings_(connection->Executor(), kPingPeriod),
      closedError_(fmt::format("send on closed channel client {}", Name)) {}

std::shared_ptr<ChannelWriter> ChannelWriter::New(const Client& client, std::string channelName) {
  return std::make_shared<ChannelWriter>(client.Host, client.Conn->Id(), std::move(channelName), client.Conn,
                                         client.Proto);
}

MessageFrame::MessageFrame(const std::string& channelName, platform::Bytes message,
                           std::shared_ptr<const void> companion)
    : channelName_(channelName), message_(std::move(message)), companion_(std::move(companion)) {}

const platform::Bytes* MessageFrame::Encoded(Protocol protocol) {
  Encoding& form = encoding(protocol);
  if (!form.made) {
    form.made = true;
    const ValueList frame = messageValues(channelName_, message_);
    std::string encoded;
    // Sized once: growing by doubling would hold two copies of a large event.
    encoded.reserve(message_->size() + channelName_.size() + kFrameOverhead);
    StringSink sink(encoded, protocol);
    if (!writeMultiBytes(&frame, sink, Aggregate::Push).error)
      form.bytes = companion_ ? platform::MakeBytesHolding(std::move(encoded), companion_)
                              : platform::MakeBytes(std::move(encoded));
  }
  return form.bytes ? &form.bytes : nullptr;
}

const std::string& MessageFrame::LogText() {
  if (!logText_) logText_ = ListText(messageValues(channelName_, message_));
  return *logText_;
}

const Error& ChannelWriter::PublishMessage(const platform::Bytes& message) {
  MessageFrame frame(ChannelName, message);
  return PublishMessage(frame);
}

const Error& ChannelWriter::PublishMessage(MessageFrame& frame) {
  static const Error kDelivered;
  auto conn = conn_.lock();
  const platform::Bytes* bytes = frame.Encoded(Proto);
  if (!conn || !bytes || !active_.load(std::memory_order_acquire)) return closedError_;
  if (!queue(*conn, *bytes)) return closedError_;
  WSGATE_LOG_PEER(Debug, Name, "read {}", frame.LogText());
  return kDelivered;
}

bool ChannelWriter::queue(Connection& conn, platform::Bytes frame) {
  const platform::Pushed pushed = conn.Publish(std::move(frame));
  if (pushed == platform::Pushed::OverBound) {
    // As redis-server does with a subscriber past its output-buffer limit.
    WSGATE_LOG_PEER(Warn, Name, "client {} closed for being too slow: over {} bytes queued", Name,
                    conn.QueueBoundBytes());
    conn.CloseLater();
  }
  return pushed == platform::Pushed::Queued;
}

void ChannelWriter::Start() {
  pings_.Start(weak_from_this(), [this] { ping(); });
}

void ChannelWriter::ping() {
  auto conn = conn_.lock();
  if (!conn) return;
  const ValueList frame = messageValues(ChannelName, kPingMessage);
  std::string bytes;
  StringSink sink(bytes, Proto);
  writeMultiBytes(&frame, sink, Aggregate::Push);
  // Held to the bound like any frame: a subscriber that stopped reading
  // would otherwise gather the pings of all its channels without end.
  if (queue(*conn, platform::MakeBytes(std::move(bytes)))) WSGATE_LOG_PEER(Debug, Name,
                                                                           "send ping message to subscribe client {}",
                                                                           Name);
}

void ChannelWriter::End() {
  active_.store(false, std::memory_order_release);
  pings_.Stop();
}

void ChannelWriter::EndWithConnection(const boost::system::error_code& writeFailure) {
  End();
  if (writeFailure) {
    WSGATE_LOG_PEER(Warn, Name, "write replay to {} failed {}", Name, writeFailure.message());
  } else {
    WSGATE_LOG_PEER(Info, Name, "client {} closed", Name);
  }
}

WriteResult MultiChannelWriter::WriteTo(Sink& w) const {
  WriteResult total;
  for (const ValueList& confirmation : Confirmations) {
    WriteResult written = writeMultiBytes(&confirmation, w, Aggregate::Push);
    total.written += written.written;
    if (written.error) {
      total.error = std::move(written.error);
      break;
    }
  }
  return total;
}

}  // namespace wsgate::redis
