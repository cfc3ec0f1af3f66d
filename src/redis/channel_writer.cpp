#include "redis/channel_writer.h"

#include "platform/logger.h"
#include "redis/connection.h"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace wsgate::redis {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const platform::Bytes kPingMessage = platform::MakeBytes("PING");

// The tick after `previous`. A tick missed while the loop was busy is
// taken at once, once; the ones before it are not made up.
Clock::time_point nextTick(Clock::time_point previous) {
  Clock::time_point next = previous + kPingPeriod;
  const Clock::time_point now = Clock::now();
  while (next + kPingPeriod <= now) next += kPingPeriod;
  return next;
}

// The bytes of a message frame beside its channel name and message: the
// array and bulk headers, "message" and the line ends.
constexpr std::size_t kFrameOverhead = 64;

// The frame a writer sends for one published message (or its ping).
ValueList messageValues(const std::string& channelName, platform::Bytes message) {
  return {std::string("message"), channelName, std::move(message)};
}

// Runs while a writer loop waits. A frame begun here is marked for the
// loop, which sends the rest.
WriteNow writeNow(Connection* conn, Protocol protocol, MessageFrame& frame, Published& published) {
  // A receiver other than WriteTo's loop takes the message itself.
  if (conn == nullptr) return WriteNow::Refused;
  const platform::Bytes* bytes = frame.Encoded(protocol);
  if (bytes == nullptr) return WriteNow::Refused;
  const WriteNow written = conn->TryWriteNow(*bytes);
  published.writeStarted = written == WriteNow::Started;
  return written;
}

}  // namespace

void EndSignal::Close() {
  std::vector<std::weak_ptr<Inbox>> watchers;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    watchers.swap(watchers_);
  }
  for (const auto& watcher : watchers) {
    if (auto inbox = watcher.lock()) inbox->close();
  }
}

bool EndSignal::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void EndSignal::Watch(const std::shared_ptr<Inbox>& inbox) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      watchers_.push_back(inbox);
      return;
    }
  }
  inbox->close();
}

ChannelWriter::ChannelWriter(std::string name, ConnectionId owner, std::string channelName,
                             ValueList firstReply, asio::any_io_executor connectionExecutor, Protocol protocol)
    : Name(std::move(name)),
      Owner(owner),
      ChannelName(std::move(channelName)),
      FirstReply(std::move(firstReply)),
      ReplyChannel(std::make_shared<Inbox>(std::move(connectionExecutor))),
      Proto(protocol),
      closedError_(fmt::format("send on closed channel client {}", Name)) {}

std::shared_ptr<ChannelWriter> ChannelWriter::New(const Client& client, std::string channelName,
                                                  ValueList firstReply) {
  return std::make_shared<ChannelWriter>(client.Host, client.Conn->Id(), std::move(channelName),
                                         std::move(firstReply), client.Conn->Executor(), client.Proto);
}

MessageFrame::MessageFrame(const std::string& channelName, platform::Bytes message)
    : channelName_(channelName), message_(std::move(message)) {}

const platform::Bytes* MessageFrame::Encoded(Protocol protocol) {
  Encoding& form = encoding(protocol);
  if (!form.made) {
    form.made = true;
    const ValueList frame = messageValues(channelName_, message_);
    std::string encoded;
    // Sized once: growing by doubling would hold two copies of a large event.
    encoded.reserve(message_->size() + channelName_.size() + kFrameOverhead);
    StringSink sink(encoded, protocol);
    if (!writeMultiBytes(&frame, sink, Aggregate::Push).error) form.bytes = platform::MakeBytes(std::move(encoded));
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
  bool wroteHere = false;
  auto deliverHere = [&](Published& published) {
    const WriteNow written = writeNow(conn_, Proto, frame, published);
    wroteHere = written != WriteNow::Refused;
    return written == WriteNow::Done;
  };
  const bool taken = ReplyChannel->try_send(Published{frame.Message()}, deliverHere);
  // Logged outside the hand-off's lock, as the loop logs the frames it writes.
  if (wroteHere) WSGATE_LOG("read {}", frame.LogText());
  return taken ? kDelivered : closedError_;
}

asio::awaitable<WriteResult> ChannelWriter::writeFrame(Connection& conn, const ValueList& frame) {
  std::string bytes;
  StringSink sink(bytes, Proto);
  WriteResult encoded = writeMultiBytes(&frame, sink, Aggregate::Push);
  WriteResult written = co_await conn.WriteLocked(bytes);
  if (!written.error) written.error = encoded.error;
  co_return written;
}

asio::awaitable<WriteResult> ChannelWriter::WriteTo(Connection& conn) {
  conn_ = &conn;
  WriteResult total;
  conn.Ended().Watch(ReplyChannel);
  Clock::time_point tick = Clock::now() + kPingPeriod;
  for (;;) {
    auto got = co_await ReplyChannel->receive(tick);
    if (got.status == platform::HandoffStatus::Closed) {
      if (conn.Ended().Closed()) WSGATE_LOG("client {} closed", Name);
      break;
    }
    WriteResult written;
    if (got.status == platform::HandoffStatus::Timeout) {
      tick = nextTick(tick);
      // Named: g++ 12 mishandles temporaries inside co_await expressions.
      const ValueList ping = messageValues(ChannelName, kPingMessage);
      written = co_await writeFrame(conn, ping);
    } else if (got.value.writeStarted) {
      written = co_await conn.FinishStartedWrite();
    } else {
      const ValueList frame = messageValues(ChannelName, std::move(got.value.message));
      WSGATE_LOG("read {}", ListText(frame));
      written = co_await writeFrame(conn, frame);
    }
    total.written += written.written;
    if (written.error) {
      WSGATE_LOG("write replay to {} failed {}", Name, *written.error);
      total.error = std::move(written.error);
      break;
    }
    if (got.status == platform::HandoffStatus::Timeout) WSGATE_LOG("send ping message to subscribe client {}", Name);
  }
  ReplyChannel->close();
  co_return total;
}

WriteResult MultiChannelWriter::WriteTo(Sink& w) const {
  WriteResult total;
  for (const auto& writer : ChannelWriters) {
    WriteResult written = writeMultiBytes(&writer->FirstReply, w, Aggregate::Push);
    total.written += written.written;
    if (written.error) {
      total.error = std::move(written.error);
      break;
    }
  }
  return total;
}

}  // namespace wsgate::redis
