#include "platform/websocket/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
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

const std::string kNoBytes;

// Bytes read from a socket at once; one buffer per io thread, shared by all
// its connections.
constexpr std::size_t kReadChunk = 64 * 1024;

// Valid until the caller next suspends: other connections of the thread reuse it.
asio::mutable_buffer threadReadBuffer() {
  thread_local std::array<char, kReadChunk> chunk;
  return asio::buffer(chunk);
}

// Moves the buffers of one frame past the bytes the socket already took.
void skipSent(std::array<asio::const_buffer, 2>& buffers, std::size_t sent) {
  for (auto& buffer : buffers) {
    const std::size_t skip = std::min(sent, buffer.size());
    buffer += skip;
    sent -= skip;
  }
}

std::string closeErrorText(std::uint16_t code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (auto name = CloseCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return text;
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::string localAddress, std::string remoteAddress,
                       ConnectionSettings settings)
    : socket_(std::move(socket)),
      localAddress_(std::move(localAddress)),
      remoteAddress_(std::move(remoteAddress)),
      settings_(settings),
      decoder_(settings.maxMessageBytes) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

std::string Connection::netError(std::string_view operation, const boost::system::error_code& ec) const {
  std::string message = ec == asio::error::timed_out ? "i/o timeout" : ec.message();
  return fmt::format("{} tcp {}->{}: {}", operation, localAddress_, remoteAddress_, message);
}

ReadResult Connection::fail(std::string error) {
  readError_ = error;
  std::vector<FrameEvent>().swap(events_);
  nextEvent_ = 0;
  return ReadResult{std::move(error), MessageType::Text, nullptr};
}

asio::awaitable<ReadResult> Connection::ReadMessage() {
  if (readError_) co_return ReadResult{readError_, MessageType::Text, nullptr};
  for (;;) {
    while (nextEvent_ < events_.size()) {
      // One read may bring hundreds of messages: now and then the thread goes
      // to other connections, or one busy client holds it (and the
      // subscribers waiting for its events) for the whole burst.
      if (++eventsThisTurn_ > kEventsPerTurn) {
        eventsThisTurn_ = 0;
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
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
        case FrameEvent::Kind::Ping: {
          ControlWrite answer = co_await writeControl(Opcode::Pong, event.payload);
          if (answer.outcome == WriteOutcome::Failed) co_return fail(std::move(answer.error));
          break;
        }
        case FrameEvent::Kind::Pong:
          if (pongHandler_) {
            if (auto error = pongHandler_(event.payload)) co_return fail(std::move(*error));
          }
          break;
        case FrameEvent::Kind::Close: {
          // The answer repeats the status only, or nothing when none came.
          std::string answer;
          if (event.closeCode != kCloseNoStatus) answer = CloseFramePayload(event.closeCode, {});
          co_await writeControl(Opcode::Close, answer);
          co_return fail(closeErrorText(event.closeCode, event.payload));
        }
        case FrameEvent::Kind::ProtocolError: {
          std::string answer = CloseFramePayload(event.closeCode, event.payload);
          co_await writeControl(Opcode::Close, answer);
          co_return fail("websocket: " + event.payload);
        }
      }
    }

    if (auto ec = co_await waitReadable()) co_return fail(netError("read", ec));
    const asio::mutable_buffer chunk = threadReadBuffer();
    boost::system::error_code ec;
    const std::size_t got = socket_.read_some(chunk, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) co_return fail(closeErrorText(kCloseAbnormal, "unexpected EOF"));
    if (ec) co_return fail(netError("read", ec));
    eventsThisTurn_ = 0;
    decoder_.Feed(std::string_view(static_cast<const char*>(chunk.data()), got), events_);
  }
}

asio::awaitable<boost::system::error_code> Connection::waitReadable() {
  for (;;) {
    if (readDeadline_ && Clock::now() >= *readDeadline_) co_return asio::error::timed_out;
    if (readDeadline_) armDeadlineTimer();
    readWaiting_ = true;
    auto [ec] = co_await socket_.async_wait(
        asio::ip::tcp::socket::wait_read,
        asio::bind_cancellation_slot(readCancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    readWaiting_ = false;
    // A cancel means the deadline moved or passed: look at it again.
    if (ec == asio::error::operation_aborted && socket_.is_open()) continue;
    co_return ec;
  }
}

void Connection::armDeadlineTimer() {
  if (!deadlineTimer_) deadlineTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  deadlineTimer_->expires_at(*readDeadline_);
  deadlineTimer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && self->readWaiting_) self->readCancel_.emit(asio::cancellation_type::terminal);
  });
}

std::optional<std::string> Connection::SetReadDeadline(Clock::time_point deadline) {
  if (!socket_.is_open()) return fmt::format("set tcp {}->{}: use of closed network connection", localAddress_, remoteAddress_);
  readDeadline_ = deadline;
  if (readWaiting_) readCancel_.emit(asio::cancellation_type::terminal);
  return std::nullopt;
}

// Takes the write lock on the strand. TryWriteTextNow writes under
// writeMutex_ alone and holds the lock only for a Started frame, until
// FinishStartedWrite sends the rest on the strand.
asio::awaitable<void> Connection::lockWrites() {
  for (;;) {
    bool taken = false;
    {
      std::lock_guard lock(writeMutex_);
      if (!writing_) writing_ = taken = true;
    }
    if (taken) co_return;
    asio::steady_timer turn(socket_.get_executor(), asio::steady_timer::time_point::max());
    writeWaiters_.push_back(&turn);
    co_await turn.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Connection::unlockWrites() {
  {
    std::lock_guard lock(writeMutex_);
    writing_ = false;
  }
  if (!writeWaiters_.empty()) {
    writeWaiters_.front()->cancel();
    writeWaiters_.pop_front();
  }
}

WriteNow Connection::TryWriteTextNow(const Bytes& payload) {
  std::lock_guard lock(writeMutex_);
  // The flags change only under the write lock, which writing_ tells.
  if (writing_ || closeSent_ || writeBroken_ || !socket_.is_open()) return WriteNow::Refused;
  const std::string& bytes = payload ? *payload : kNoBytes;
  const FrameHeader header = EncodeFrameHeader(Opcode::Text, bytes.size());
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header.bytes.data(), header.size), asio::buffer(bytes)};
  boost::system::error_code ec;
  const std::size_t sent = socket_.write_some(buffers, ec);
  if (ec || sent == 0) return WriteNow::Refused;
  if (sent == header.size + bytes.size()) return WriteNow::Done;
  // The write lock stays taken until FinishStartedWrite sends the rest.
  writing_ = true;
  started_ = StartedFrame{header, payload, sent};
  return WriteNow::Started;
}

asio::awaitable<std::optional<std::string>> Connection::FinishStartedWrite() {
  const StartedFrame frame = std::move(*started_);
  started_.reset();
  const std::string& bytes = frame.payload ? *frame.payload : kNoBytes;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(frame.header.bytes.data(), frame.header.size),
                                            asio::buffer(bytes)};
  skipSent(buffers, frame.sent);
  auto [ec, written] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
  std::optional<std::string> error;
  if (ec) {
    writeBroken_ = true;
    error = netError("write", ec);
  }
  unlockWrites();
  co_return error;
}

asio::awaitable<std::optional<std::string>> Connection::WriteMessage(Opcode opcode, Bytes payload) {
  co_await lockWrites();
  std::optional<std::string> error;
  if (closeSent_) {
    error = std::string(kErrCloseSent);
  } else if (writeBroken_ || !socket_.is_open()) {
    error = netError("write", asio::error::broken_pipe);
  } else {
    // Bound to a named empty string: a conditional with a temporary would copy the payload.
    const std::string& bytes = payload ? *payload : kNoBytes;
    const FrameHeader header = EncodeFrameHeader(opcode, bytes.size());
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header.bytes.data(), header.size), asio::buffer(bytes)};
    if (opcode == Opcode::Close) closeSent_ = true;
    // Most frames fit the socket's send buffer at once: written here, the
    // writer is free again without a trip through the scheduler, and only
    // what is left waits for an asynchronous write.
    boost::system::error_code ec;
    std::size_t sent = socket_.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (!ec && sent < header.size + bytes.size()) {
      skipSent(buffers, sent);
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      writeBroken_ = true;
      error = netError("write", ec);
    }
  }
  unlockWrites();
  co_return error;
}

asio::awaitable<Connection::ControlWrite> Connection::writeControl(Opcode opcode, const std::string& payload) {
  co_await lockWrites();
  ControlWrite result{WriteOutcome::Written, {}};
  if (closeSent_) {
    result = ControlWrite{WriteOutcome::CloseSent, std::string(kErrCloseSent)};
  } else if (writeBroken_ || !socket_.is_open()) {
    result = ControlWrite{WriteOutcome::Failed, netError("write", asio::error::broken_pipe)};
  } else {
    const FrameHeader header = EncodeFrameHeader(opcode, payload.size());
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header.bytes.data(), header.size), asio::buffer(payload)};
    if (opcode == Opcode::Close) closeSent_ = true;
    // The limit cancels only this write; the timer's handler may outlive the
    // write, so what it touches is shared with it.
    struct Limit {
      asio::cancellation_signal cancel;
      bool expired = false;
    };
    auto limit = std::make_shared<Limit>();
    asio::steady_timer timer(socket_.get_executor(), settings_.controlWriteLimit);
    timer.async_wait([limit](boost::system::error_code ec) {
      if (ec) return;
      limit->expired = true;
      limit->cancel.emit(asio::cancellation_type::terminal);
    });
    auto [ec, written] = co_await asio::async_write(
        socket_, buffers, asio::bind_cancellation_slot(limit->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    timer.cancel();
    if (ec) {
      writeBroken_ = true;
      result = ControlWrite{limit->expired ? WriteOutcome::TimedOut : WriteOutcome::Failed,
                            netError("write", limit->expired ? asio::error::timed_out : ec)};
    }
  }
  unlockWrites();
  co_return result;
}

asio::awaitable<void> Connection::CloseGracefully(Clock::duration linger) {
  bool writing = false;
  {
    std::lock_guard lock(writeMutex_);
    writing = writing_;
  }
  if (closeSent_ && !writeBroken_ && socket_.is_open() && !writing) {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    readDeadline_ = Clock::now() + linger;
    while (!ec) {
      if ((ec = co_await waitReadable())) break;
      socket_.read_some(threadReadBuffer(), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }
  }
  Close();
}

void Connection::Close() {
  // Never while TryWriteTextNow writes: the descriptor could be reused meanwhile.
  std::lock_guard lock(writeMutex_);
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (deadlineTimer_) deadlineTimer_->cancel();
}

}  // namespace wsgate::platform::websocket
