#include "redis/channel_writer.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "redis/connection.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace wsgate::redis {

namespace {

const platform::Bytes kPingMessage = platform::MakeBytes("PING");

constexpr std::string_view kCrlf = "\r\n";
// The largest message that goes into each frame whole: one piece's worth,
// which a queue would hold while writing it anyway. A larger one is made
// piece by piece by each queue: costlier for many subscribers, but never
// held whole, nor once per protocol.
constexpr std::size_t kLargestWholeMessage = platform::kPieceBytes;

// The frame a writer sends for its ping.
ValueList messageValues(const std::string& channelName, platform::Bytes message) {
  // A ping takes this shape too, so a subscriber sees it as a message "PING" on its own channel.
  return {std::string("message"), channelName, std::move(message)};
}

// What a message frame has before the message: as writeMultiBytes writes
// messageValues, up to the message's bytes.
std::optional<std::string> frameHead(const std::string& channelName, std::size_t messageSize, Protocol protocol) {
  std::string head;
  StringSink sink(head, protocol);
  const bool written = !writeAggregateHeader(Aggregate::Push, 3, sink).error &&
                       !writeBytes(std::string("message"), sink).error && !writeBytes(channelName, sink).error &&
                       !writeBulkHeader(messageSize, sink).error;
  if (!written) return std::nullopt;
  return head;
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

MessageFrame::MessageFrame(const std::string& channelName, const MessageSource& make,
                           std::shared_ptr<const void> companion)
    : channelName_(channelName), companion_(std::move(companion)), message_(make()) {}

const platform::OutboundFrame* MessageFrame::Encoded(Protocol protocol) {
  Encoding& form = encoding(protocol);
  if (!form.made) {
    form.made = true;
    if (!Empty()) form.frame = encode(protocol);
  }
  return form.frame ? &*form.frame : nullptr;
}

std::optional<platform::OutboundFrame> MessageFrame::encode(Protocol protocol) const {
  std::optional<std::string> head = frameHead(channelName_, message_->Size(), protocol);
  if (!head) return std::nullopt;
  if (message_->Size() > kLargestWholeMessage) {
    auto pieces = std::make_shared<const platform::EnclosedPieces>(std::move(*head), message_, std::string(kCrlf));
    return platform::OutboundFrame{.pieces = platform::SharedHolding<platform::PieceSource>(pieces, companion_)};
  }
  std::string frame = std::move(*head);
  frame.reserve(frame.size() + message_->Size() + kCrlf.size());
  platform::AppendPieces(*message_, frame);
  frame.append(kCrlf);
  platform::Bytes bytes = companion_ ? platform::MakeBytesHolding(std::move(frame), companion_)
                                     : platform::MakeBytes(std::move(frame));
  return platform::OutboundFrame{.payload = std::move(bytes)};
}

const std::string& MessageFrame::LogText() {
  // The message as a list value prints as its log text: made here from the
  // message's beginning, all a log line shows of it.
  if (!logText_) {
    std::string beginning;
    const std::size_t size = message_ ? message_->Size() : 0;
    if (message_) platform::AppendPieces(*message_, beginning, platform::kLogTextBeginning);
    logText_ = ListText({std::string("message"), channelName_,
                         OtherValue{{}, fmt::format("{}", platform::LogText(beginning, size))}});
  }
  return *logText_;
}

void MessageFrame::LogDelivered(const std::string& subscriber) {
  constexpr auto kLevel = platform::SpdlogLevel(platform::LogLevel::Debug);
  if (!platform::Logger().should_log(kLevel)) return;
  if (!readLines_)
    readLines_.emplace(spdlog::source_loc{__FILE__, __LINE__, ""}, kLevel, fmt::format("read {}", LogText()));
  readLines_->Add(platform::LogSubject{subscriber, {}});
}

void MessageFrame::FlushLog() {
  if (readLines_) readLines_->Flush();
}

const Error& ChannelWriter::PublishMessage(const platform::Bytes& message) {
  MessageFrame frame(ChannelName, MadeMessage(message));
  return PublishMessage(frame);
}

const Error& ChannelWriter::PublishMessage(MessageFrame& frame) {
  static const Error kDelivered;
  auto conn = conn_.lock();
  const platform::OutboundFrame* encoded = frame.Encoded(Proto);
  if (!conn || !encoded || !active_.load(std::memory_order_acquire)) return closedError_;
  if (!queue(*conn, *encoded, &frame)) return closedError_;
  frame.LogDelivered(Name);
  return kDelivered;
}

bool ChannelWriter::queue(Connection& conn, platform::OutboundFrame frame, MessageFrame* held) {
  const platform::Pushed pushed = conn.Publish(std::move(frame));
  if (pushed == platform::Pushed::OverBound) {
    if (held) held->FlushLog();
    // As redis-server does with a subscriber past its output-buffer limit.
    WSGATE_LOG_PEER(Warn, Name, "client {} closed for being too slow: over {} bytes queued", Name,
                    conn.QueueBoundBytes());
    conn.CloseLater();
  }
  return pushed == platform::Pushed::Queued;
}

void ChannelWriter::Start() {
  // weak_from_this() works only once a shared_ptr owns the writer, so this cannot be done in the
  // constructor.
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
  if (queue(*conn, platform::OutboundFrame{.payload = platform::MakeBytes(std::move(bytes))}))
    WSGATE_LOG_PEER(Debug, Name, "send ping message to subscribe client {}", Name);
}

void ChannelWriter::End() {
  // Pairs with the acquire load in PublishMessage. A publish already past that check may still
  // queue its message.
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
