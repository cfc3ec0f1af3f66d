#pragma once
// One server-side WebSocket connection after the handshake: reads whole
// messages (answering pings, close frames and protocol errors by itself) and
// sends unfragmented frames through its bounded outbound queue.
//
// An idle plain connection holds no read buffer: the reader waits for
// readability and reads into a per-thread buffer; only an unfinished frame is
// kept. That wait may be a completion handler (WaitReadable), so an idle
// reader needs no suspended coroutine either. Under TLS the reader reads into a buffer of the connection's own (see
// stream.h). Send and SendClose may be called from any thread; every other
// member runs on the connection's strand (the socket's executor).
#include "platform/bytes.h"
#include "platform/outbound_queue.h"
#include "platform/own_size_allocator.h"
#include "platform/sweep.h"
#include "platform/websocket/frame.h"
#include "platform/websocket/message_deflate.h"
#include "platform/websocket/permessage_deflate.h"
#include "platform/websocket/read_end.h"
#include "platform/websocket/stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wsgate::platform::websocket {

using namespace std::chrono_literals;

// The bounds of one connection, chosen by its owner.
struct ConnectionSettings {
  // The largest message taken; a longer one is refused with status 1009
  // before it is buffered, and ends the connection.
  std::size_t maxMessageBytes;
  // What may wait in the outbound queue before the peer counts as too slow.
  std::size_t outboundQueueBytes;
  // The permessage-deflate the handshake agreed; none: every frame goes plain.
  std::optional<DeflateAgreement> deflate = std::nullopt;
};

enum class MessageType { Text, Binary };

// What a read does when nothing has arrived on a plain connection: wait for
// it, or return at once so that the caller waits with WaitReadable.
enum class WhenIdle { Wait, Return };

struct ReadResult {
  std::optional<ReadFailure> failure;  // set when the read failed; the connection is then done reading
  MessageType type = MessageType::Text;
  Bytes data;
  bool idle = false;  // WhenIdle::Return and nothing to read: no error, no message
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  // Called for each pong with its payload and the owner given with it; an
  // error fails the pending read.
  using PongHandler = std::optional<std::string> (*)(void* owner, std::string_view payload);
  using WriteFailureHandler = void (*)(std::string error);

  static std::shared_ptr<Connection> Make(Stream stream, std::string localAddress,
                                          std::string remoteAddress, ConnectionSettings settings);
  // Only Make has the key: one allocation holds the connection and its count.
  class MakeKey {
    friend class Connection;
    MakeKey() = default;
  };
  Connection(MakeKey, Stream stream, std::string localAddress, std::string remoteAddress,
             ConnectionSettings settings);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::any_io_executor executor() { return stream_.get_executor(); }
  const std::string& RemoteAddress() const { return remoteAddress_; }
  const std::string& LocalAddress() const { return localAddress_; }

  // Waits for the next whole message. One reader at a time. Under TLS a
  // read always waits.
  boost::asio::awaitable<ReadResult> ReadMessage(WhenIdle whenIdle = WhenIdle::Wait);
  // After a read returned idle: waits, as a completion handler, until the
  // socket is readable or the wait fails (the read deadline bounds it), then
  // calls `handler` on the strand; the next read then reads at once, or
  // returns the failure.
  template <class Handler>
  void WaitReadable(Handler handler);

  // From any thread: queues one final frame (text, binary or ping) and
  // returns at once. OverBound: the peer let its queue pass the bound;
  // nothing more is taken but a close frame. Closed: a close frame was
  // queued already, or a write failed.
  Pushed Send(Opcode opcode, Bytes payload, Bound bound = Bound::Checked);
  // As Send, for a data message: deflated when the connection agreed to it
  // and the message is long enough, else plain.
  Pushed Send(const OutgoingMessage& message, Bound bound = Bound::Checked);
  // From any thread: queues the close frame with `payload`, the last frame
  // of the connection; false when one was queued already.
  bool SendClose(Bytes payload);
  // Called on the strand, once, with the error text when a write fails.
  void SetWriteFailureHandler(WriteFailureHandler handler) { writeFailed_ = handler; }
  std::size_t OutboundBoundBytes() const { return outbound_.BoundBytes(); }

  // A read pending at or after `deadline` fails with a time-out; writes are not affected.
  std::optional<std::string> SetReadDeadline(Clock::time_point deadline);
  // Ends reading: a pending read, or the next one, fails at once with
  // Cancelled (its text that of a time-out). Fails as SetReadDeadline does.
  std::optional<std::string> CancelRead();
  // `owner` must outlast every read.
  void SetPongHandler(PongHandler handler, void* owner) {
    pongHandler_ = handler;
    pongOwner_ = owner;
  }

  // Closes the socket; pending operations end. On the strand.
  void Close();
  // Ends the connection as a WebSocket server should: lets what is queued,
  // our close frame last, go out, then stops sending and lets the peer
  // answer and close its side, so the peer sees a clean close; then closes.
  // Each of the two steps gets at most `linger`.
  boost::asio::awaitable<void> CloseGracefully(Clock::duration linger);
  bool IsOpen() { return stream_.IsOpen(); }

 private:
  boost::asio::awaitable<boost::system::error_code> waitReadable();
  // The end of WaitReadable's wait: the socket is readable, or the read fails with `ec`.
  void readableDone(const boost::system::error_code& ec);
  // Under TLS: reads what arrives into tlsReadBuffer_; `got` stays valid until the next read.
  boost::asio::awaitable<boost::system::error_code> readTls(std::string_view& got);
  // Around each wait the read deadline bounds: whether the deadline has
  // passed; the start of the wait (sets the sweep's timer); after it, whether
  // it was cancelled for a deadline that moved and must be made again.
  bool deadlinePassed() const;
  void startBoundedWait();
  bool waitAgain(const boost::system::error_code& ec);
  // From the sweep: the read deadline has passed.
  static void deadlineDue(std::shared_ptr<void> owner);
  // The automatic answer to a ping or close frame; how the read ends when
  // a pong cannot be queued.
  std::optional<ReadFailure> answer(Opcode opcode, std::string payload);
  std::string netError(std::string_view operation, const boost::system::error_code& ec) const;
  // The end of reading for a failed socket read or wait.
  ReadFailure readFailure(const boost::system::error_code& ec) const;
  ReadResult fail(ReadFailure failure);

  Stream stream_;
  std::string localAddress_;
  std::string remoteAddress_;

  FrameDecoder decoder_;
  std::vector<FrameEvent> events_;  // decoded but not yet handed out
  std::uint32_t nextEvent_ = 0;
  // Messages of one burst handed out in a row before the reader yields.
  static constexpr unsigned kEventsPerTurn = 16;
  unsigned eventsThisTurn_ = 0;
  std::unique_ptr<const ReadFailure> readFailure_;  // set once reading is over
  WriteFailureHandler writeFailed_ = nullptr;
  PongHandler pongHandler_ = nullptr;
  void* pongOwner_ = nullptr;

  // No deadline: a time no wait reaches, so the deadline costs one word.
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
  Clock::time_point readDeadline_ = kNoDeadline;
  platform::SweepTimer deadlineTimer_;  // in the sweep only while a read waits under a deadline
  boost::asio::cancellation_signal readCancel_;
  bool readWaiting_ = false;
  bool readable_ = false;  // WaitReadable saw the socket readable: the next read reads at once
  bool readCancelled_ = false;  // CancelRead came: the passed deadline is the server's, not the peer's

  // One TLS record: what OpenSSL hands over at once. Made on the first TLS read.
  static constexpr std::size_t kTlsReadChunk = 16 * 1024;
  std::unique_ptr<std::array<char, kTlsReadChunk>> tlsReadBuffer_;

  OutboundQueue<Stream> outbound_;
  const std::optional<DeflateAgreement> deflate_;
};

template <class Handler>
void Connection::WaitReadable(Handler handler) {
  if (deadlinePassed()) {
    readableDone(boost::asio::error::timed_out);
    boost::asio::post(stream_.get_executor(), std::move(handler));
    return;
  }
  startBoundedWait();
  stream_.Plain().async_wait(
      PlainSocket::wait_read,
      WithOwnSizeAllocation(
          [this, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
            if (waitAgain(ec)) return WaitReadable(std::move(handler));
            readableDone(ec);
            handler();
          },
          readCancel_.slot()));
}

}  // namespace wsgate::platform::websocket
