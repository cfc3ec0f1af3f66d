#pragma once
// One server-side WebSocket connection after the handshake: reads whole
// messages (answering pings, close frames and protocol errors by itself) and
// writes unfragmented frames one at a time.
//
// An idle connection holds no read buffer: the reader waits for readability
// and reads into a per-thread buffer; only an unfinished frame is kept. All
// members run on the connection's strand (the socket's executor).
#include "platform/bytes.h"
#include "platform/websocket/frame.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wsgate::platform::websocket {

using namespace std::chrono_literals;

struct ConnectionSettings {
  // Time limit for the automatic answers to the peer's pings and close frames.
  std::chrono::steady_clock::duration controlWriteLimit = 1s;
  // The largest message taken; a longer one is refused with status 1009
  // before it is buffered, and ends the connection.
  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;
};

enum class MessageType { Text, Binary };

enum class WriteNow { Done, Started, Refused };

struct ReadResult {
  std::optional<std::string> error;  // set when the read failed; the connection is then done reading
  MessageType type = MessageType::Text;
  Bytes data;
};

// Error text of a write after a close frame was sent.
inline constexpr std::string_view kErrCloseSent = "websocket: close sent";

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  // Called for each pong with its payload; an error fails the pending read.
  using PongHandler = std::function<std::optional<std::string>(std::string_view payload)>;

  Connection(boost::asio::ip::tcp::socket socket, std::string localAddress, std::string remoteAddress,
             ConnectionSettings settings = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  const std::string& RemoteAddress() const { return remoteAddress_; }
  const std::string& LocalAddress() const { return localAddress_; }

  // Waits for the next whole message. One reader at a time.
  boost::asio::awaitable<ReadResult> ReadMessage();

  // Writes one final frame without a time limit (text, ping or close).
  // Returns the error text on failure.
  boost::asio::awaitable<std::optional<std::string>> WriteMessage(Opcode opcode, Bytes payload);

  // From any thread: writes one text frame at once when no other write is
  // under way and the socket takes at least part of it without waiting.
  // Started: the socket took only part; the write lock stays taken and the
  // caller must have FinishStartedWrite called on the strand. Refused:
  // nothing was written (a write under way, a close sent, a broken or closed
  // socket, or a socket that takes nothing now); WriteMessage then writes it
  // and reports any failure.
  WriteNow TryWriteTextNow(const Bytes& payload);
  // Sends the rest of a Started frame and releases the write lock.
  boost::asio::awaitable<std::optional<std::string>> FinishStartedWrite();

  // A read pending at or after `deadline` fails with a time-out; writes are not affected.
  std::optional<std::string> SetReadDeadline(Clock::time_point deadline);
  void SetPongHandler(PongHandler handler) { pongHandler_ = std::move(handler); }

  // Closes the socket; pending operations end.
  void Close();
  // Ends the connection as a WebSocket server should: once our close frame
  // went out, stops sending and lets the peer answer and close its side
  // (for at most `linger`), so the peer sees a clean close; then closes.
  boost::asio::awaitable<void> CloseGracefully(Clock::duration linger);
  bool IsOpen() const { return socket_.is_open(); }

 private:
  enum class WriteOutcome { Written, CloseSent, TimedOut, Failed };
  struct ControlWrite {
    WriteOutcome outcome;
    std::string error;
  };

  boost::asio::awaitable<boost::system::error_code> waitReadable();
  void armDeadlineTimer();
  boost::asio::awaitable<void> lockWrites();
  void unlockWrites();
  boost::asio::awaitable<ControlWrite> writeControl(Opcode opcode, const std::string& payload);
  std::string netError(std::string_view operation, const boost::system::error_code& ec) const;
  ReadResult fail(std::string error);

  boost::asio::ip::tcp::socket socket_;
  std::string localAddress_;
  std::string remoteAddress_;
  ConnectionSettings settings_;

  FrameDecoder decoder_;
  std::vector<FrameEvent> events_;  // decoded but not yet handed out
  std::size_t nextEvent_ = 0;
  // Messages of one burst handed out in a row before the reader yields.
  static constexpr unsigned kEventsPerTurn = 16;
  unsigned eventsThisTurn_ = 0;
  std::optional<std::string> readError_;
  PongHandler pongHandler_;

  std::optional<Clock::time_point> readDeadline_;
  std::unique_ptr<boost::asio::steady_timer> deadlineTimer_;  // made on the first deadline only
  boost::asio::cancellation_signal readCancel_;
  bool readWaiting_ = false;

  // Guards writing_ and the socket's closing against TryWriteTextNow from other
  // threads; held only for a non-blocking write or a flag change.
  std::mutex writeMutex_;
  bool writing_ = false;
  // A list, not a deque: an empty deque already holds a 512-byte block, and
  // most connections never have a writer waiting.
  std::list<boost::asio::steady_timer*> writeWaiters_;
  bool closeSent_ = false;
  bool writeBroken_ = false;  // a timed-out write left a partial frame
  // A frame TryWriteTextNow began and FinishStartedWrite ends.
  struct StartedFrame {
    FrameHeader header;
    Bytes payload;
    std::size_t sent;
  };
  std::optional<StartedFrame> started_;
};

}  // namespace wsgate::platform::websocket
