#include "platform/websocket/connection.h"

#include "platform/websocket/stream_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace wsgate::platform::websocket {

namespace asio = boost::asio;

namespace {

// Bytes read from a socket at once; one buffer per io thread, shared by all
// its connections.
constexpr std::size_t kReadChunk = 64 * 1024;

// Valid until the caller next suspends: other connections of the thread reuse it.
asio::mutable_buffer threadReadBuffer() {
  thread_local std::array<char, kReadChunk> chunk;
  return asio::buffer(chunk);
}

std::string closeErrorText(std::uint16_t code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (auto name = CloseCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return text;
}

}  // namespace

Connection::Connection(MakeKey, Stream stream, std::string localAddress, std::string remoteAddress,
                       ConnectionSettings settings)
    : stream_(std::move(stream)),
      localAddress_(std::move(localAddress)),
      remoteAddress_(std::move(remoteAddress)),
      decoder_(settings.maxMessageBytes, settings.deflate.has_value()),
      deadlineTimer_(stream_.get_executor(), &Connection::deadlineDue),
      outbound_(stream_, settings.outboundQueueBytes),
      deflate_(settings.deflate) {
  boost::system::error_code ec;
  if (!stream_.Tls()) stream_.Plain().non_blocking(true, ec);
}

std::shared_ptr<Connection> Connection::Make(Stream stream, std::string localAddress, std::string remoteAddress,
                                             ConnectionSettings settings) {
  auto conn = std::make_shared<Connection>(MakeKey(), std::move(stream), std::move(localAddress),
                                           std::move(remoteAddress), settings);
  conn->outbound_.SetOwner(conn);
  conn->deadlineTimer_.SetOwner(conn);
  conn->outbound_.SetFailureHandler([raw = conn.get()](const boost::system::error_code& ec) {
    // A close of our own ends the write too; that is no failure to report.
    if (raw->writeFailed_ && (ec != asio::error::operation_aborted || raw->IsOpen()))
      raw->writeFailed_(raw->netError("write", ec));
  });
  return conn;
}

namespace {

OutboundFrame encodeFrame(Opcode opcode, Bytes payload, bool deflated = false) {
  OutboundFrame frame;
  const FrameHeader header = EncodeFrameHeader(opcode, payload ? payload->size() : 0, deflated);
  static_assert(sizeof(header.bytes) <= OutboundFrame::kMaxHead);
  std::copy_n(header.bytes.data(), header.size, frame.head.data());
  frame.headSize = static_cast<std::uint8_t>(header.size);
  frame.payload = std::move(payload);
  return frame;
}

}  // namespace

Pushed Connection::Send(Opcode opcode, Bytes payload, Bound bound) {
  return outbound_.Push(encodeFrame(opcode, std::move(payload)), bound);
}

Pushed Connection::Send(const OutgoingMessage& message, Bound bound) {
  if (deflate_ && message.Plain()->size() >= deflate_->minBytes)
    return outbound_.Push(encodeFrame(message.Type(), message.Deflated(deflate_->windowBits), true), bound);
  return Send(message.Type(), message.Plain(), bound);
}

bool Connection::SendClose(Bytes payload) { return outbound_.PushLast(encodeFrame(Opcode::Close, std::move(payload))); }

std::optional<ReadFailure> Connection::answer(Opcode opcode, std::string payload) {
  Bytes bytes = payload.empty() ? nullptr : MakeBytes(std::move(payload));
  if (opcode == Opcode::Close) {
    outbound_.PushLast(encodeFrame(opcode, std::move(bytes)));
    return std::nullopt;
  }
  // Pongs count against the bound like any frame: a peer that sends pings
  // and never reads must not grow the queue without end.
  const Pushed pushed = Send(opcode, std::move(bytes));
  if (pushed == Pushed::OverBound)
    return ReadFailure{ReadEnd::OverBound, 0,
                       fmt::format("websocket: pong not queued: over {} bytes queued", outbound_.BoundBytes())};
  if (pushed == Pushed::Queued || !outbound_.Failure()) return std::nullopt;
  return ReadFailure{ReadEnd::IoError, 0, netError("write", outbound_.Failure())};
}

std::string Connection::netError(std::string_view operation, const boost::system::error_code& ec) const {
  std::string message = ec == asio::error::timed_out ? "i/o timeout" : ec.message();
  return fmt::format("{} tcp {}->{}: {}", operation, localAddress_, remoteAddress_, message);
}

ReadFailure Connection::readFailure(const boost::system::error_code& ec) const {
  // A TLS peer that closes the connection without its close_notify ends it just as abruptly.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return {ReadEnd::ClosedByPeer, kCloseAbnormal, closeErrorText(kCloseAbnormal, "unexpected EOF")};
  if (ec == asio::error::timed_out)
    return {readCancelled_ ? ReadEnd::Cancelled : ReadEnd::TimedOut, 0, netError("read", ec)};
  return {ReadEnd::IoError, 0, netError("read", ec)};
}

ReadResult Connection::fail(ReadFailure failure) {
  readFailure_ = std::make_unique<const ReadFailure>(failure);
  std::vector<FrameEvent>().swap(events_);
  nextEvent_ = 0;
  return ReadResult{std::move(failure), MessageType::Text, nullptr};
}

asio::awaitable<ReadResult> Connection::ReadMessage(WhenIdle whenIdle) {
  if (readFailure_) co_return ReadResult{*readFailure_, MessageType::Text, nullptr};
  for (;;) {
    while (nextEvent_ < events_.size()) {
      // One read may bring hundreds of messages: now and then the thread goes
      // to other connections, or one busy client holds it (and the
      // subscribers waiting for its events) for the whole burst.
      if (++eventsThisTurn_ > kEventsPerTurn) {
        eventsThisTurn_ = 0;
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
      }
      FrameEvent event = std::move(events_[nextEvent_++]);
      if (nextEvent_ == events_.size()) {
        std::vector<FrameEvent>().swap(events_);
        nextEvent_ = 0;
      }
      switch (event.kind) {
        case FrameEvent::Kind::Message:
          co_return ReadResult{std::nullopt,
                               event.messageType == Opcode::Text ? MessageType::Text : MessageType::Binary,
                               MakeBytes(std::move(event.payload))};
        case FrameEvent::Kind::Ping:
          if (auto failure = answer(Opcode::Pong, std::move(event.payload))) co_return fail(std::move(*failure));
          break;
        case FrameEvent::Kind::Pong:
          if (pongHandler_) {
            if (auto error = pongHandler_(pongOwner_, event.payload)) co_return fail({ReadEnd::IoError, 0, std::move(*error)});
          }
          break;
        case FrameEvent::Kind::Close: {
          // The answer repeats the status only, or nothing when none came.
          answer(Opcode::Close, event.closeCode == kCloseNoStatus ? std::string() : CloseFramePayload(event.closeCode, {}));
          co_return fail({ReadEnd::ClosedByPeer, event.closeCode, closeErrorText(event.closeCode, event.payload)});
        }
        case FrameEvent::Kind::ProtocolError: {
          answer(Opcode::Close, CloseFramePayload(event.closeCode, event.payload));
          const ReadEnd end = event.closeCode == kCloseMessageTooBig ? ReadEnd::TooLarge : ReadEnd::ProtocolError;
          co_return fail({end, event.closeCode, "websocket: " + event.payload});
        }
      }
    }

    boost::system::error_code ec;
    std::string_view got;
    if (stream_.Tls()) {
      ec = co_await readTls(got);
    } else {
      if (!readable_) {
        if (whenIdle == WhenIdle::Return) co_return ReadResult{std::nullopt, MessageType::Text, nullptr, true};
        if ((ec = co_await waitReadable())) co_return fail(readFailure(ec));
      }
      readable_ = false;
      const asio::mutable_buffer chunk = threadReadBuffer();
      const std::size_t size = stream_.Plain().read_some(chunk, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      got = std::string_view(static_cast<const char*>(chunk.data()), size);
    }
    if (ec) co_return fail(readFailure(ec));
    eventsThisTurn_ = 0;
    decoder_.Feed(got, events_);
  }
}

bool Connection::deadlinePassed() const { return readDeadline_ != kNoDeadline && Clock::now() >= readDeadline_; }

void Connection::startBoundedWait() {
  if (readDeadline_ != kNoDeadline) deadlineTimer_.Set(readDeadline_);
  readWaiting_ = true;
}

bool Connection::waitAgain(const boost::system::error_code& ec) {
  readWaiting_ = false;
  // A cancel means the deadline moved or passed: look at it again.
  return ec == asio::error::operation_aborted && IsOpen();
}

asio::awaitable<boost::system::error_code> Connection::waitReadable() {
  for (;;) {
    if (deadlinePassed()) co_return asio::error::timed_out;
    startBoundedWait();
    auto [ec] = co_await stream_.Plain().async_wait(
        PlainSocket::wait_read,
        asio::bind_cancellation_slot(readCancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (waitAgain(ec)) continue;
    co_return ec;
  }
}

void Connection::readableDone(const boost::system::error_code& ec) {
  if (ec) fail(readFailure(ec));
  else readable_ = true;
}

asio::awaitable<boost::system::error_code> Connection::readTls(std::string_view& got) {
  if (!tlsReadBuffer_) tlsReadBuffer_ = std::make_unique<std::array<char, kTlsReadChunk>>();
  for (;;) {
    if (deadlinePassed()) co_return asio::error::timed_out;
    startBoundedWait();
    auto outcome = co_await stream_.Tls()->async_read_some(
        asio::buffer(*tlsReadBuffer_),
        asio::bind_cancellation_slot(readCancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    const boost::system::error_code ec = std::get<0>(outcome);
    if (waitAgain(ec)) continue;
    got = std::string_view(tlsReadBuffer_->data(), std::get<1>(outcome));
    co_return ec;
  }
}

void Connection::deadlineDue(std::shared_ptr<void> owner) {
  auto self = std::static_pointer_cast<Connection>(std::move(owner));
  const auto strand = self->stream_.get_executor();
  asio::dispatch(strand, [self = std::move(self)] {
    if (self->readWaiting_) self->readCancel_.emit(asio::cancellation_type::terminal);
  });
}

std::optional<std::string> Connection::SetReadDeadline(Clock::time_point deadline) {
  if (!IsOpen()) return fmt::format("set tcp {}->{}: use of closed network connection", localAddress_, remoteAddress_);
  readDeadline_ = deadline;
  if (readWaiting_) readCancel_.emit(asio::cancellation_type::terminal);
  return std::nullopt;
}

std::optional<std::string> Connection::CancelRead() {
  // Set first: the deadline's cancel may end a pending wait before this returns.
  if (IsOpen()) readCancelled_ = true;
  return SetReadDeadline(Clock::now());
}

asio::awaitable<void> Connection::CloseGracefully(Clock::duration linger) {
  const boost::system::error_code sent = co_await outbound_.WaitWritten(outbound_.Mark(), Clock::now() + linger);
  if (!sent && outbound_.LastQueued() && IsOpen()) {
    boost::system::error_code ec;
    readDeadline_ = Clock::now() + linger;
    if (tls::Stream* tls = stream_.Tls()) {
      // Our close_notify, as the plain path's half-close: SSL_shutdown only
      // queues it (OpenSSL writes to Asio's memory buffer, never the
      // socket), and the next read sends it. Reading on after it is allowed.
      SSL_shutdown(tls->native_handle());
      std::string_view ignored;
      while (!ec) ec = co_await readTls(ignored);
    } else {
      stream_.Plain().shutdown(PlainSocket::shutdown_send, ec);
      while (!ec) {
        if ((ec = co_await waitReadable())) break;
        stream_.Plain().read_some(threadReadBuffer(), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      }
    }
  }
  Close();
}

void Connection::Close() {
  outbound_.Close();
  boost::system::error_code ignored;
  stream_.Shutdown(PlainSocket::shutdown_both, ignored);
  stream_.Close(ignored);
  deadlineTimer_.Clear();
}

}  // namespace wsgate::platform::websocket
