#pragma once
// One control connection: its socket on its own strand, its read buffer,
// the replies waiting to be sent, and the write lock that keeps frames of
// several writers whole on the wire.
#include "platform/bytes.h"
#include "redis/buffered_reader.h"
#include "redis/client.h"
#include "redis/error.h"
#include "redis/reply.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace wsgate::redis {

class EndSignal;
class Server;

// An async lock for coroutines that all run on one strand: it never blocks
// a thread, and it is handed straight to the next waiter. Whether it is held
// is kept under `guard`, so another thread holding `guard` may look at it and
// take it while it is free; only the strand waits for it and unlocks it.
class StrandLock {
 public:
  explicit StrandLock(std::mutex& guard) : guard_(guard) {}
  boost::asio::awaitable<void> Lock();
  void Unlock();
  // With `guard` locked:
  bool IsHeld() const { return held_; }
  void Take() { held_ = true; }

 private:
  std::mutex& guard_;
  bool held_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

enum class WriteNow { Done, Started, Refused };

struct ReadOutcome {
  bool ok = false;
  bool endOfStream = false;
  std::string error;  // "EOF" at the end of the stream
};

class Connection {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  explicit Connection(Socket socket);

  ConnectionId Id() const { return id_; }
  // Closed once, when the request loop has ended; wakes the connection's
  // subscription writers.
  EndSignal& Ended() { return *ended_; }
  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }
  BufferedReader& Reader() { return reader_; }
  // Reads what has arrived into the reader.
  boost::asio::awaitable<ReadOutcome> ReadMore();
  // Replies of the request loop, gathered until Flush sends them at once.
  std::string& Pending() { return pending_; }
  boost::asio::awaitable<Error> Flush();
  // Writes `bytes` whole, under the write lock.
  boost::asio::awaitable<WriteResult> WriteLocked(std::string_view bytes);
  // From any thread: writes `bytes` at once when the write lock is free and
  // the socket takes at least part of them without waiting. Started: only
  // part went out; the lock stays taken until FinishStartedWrite, on the
  // strand, sends the rest. Refused: nothing was written (the lock taken, a
  // failed or closed stream, or a socket that takes nothing now).
  WriteNow TryWriteNow(const platform::Bytes& bytes);
  boost::asio::awaitable<WriteResult> FinishStartedWrite();
  void Close();

  // A stop of the server, on the strand: the connection ends as soon as it
  // waits for its client (at once when it waits now); a command in progress
  // finishes and its reply goes out first.
  void StopWhenIdle();
  bool StopRequested() const { return stopRequested_; }
  // Marks, on the strand, whether the request loop waits for the client's
  // next request, as it does while its subscriptions stream.
  void SetIdle(bool idle) { idle_ = idle; }

 private:
  boost::asio::awaitable<WriteResult> writeHeld(std::string_view bytes);

  const ConnectionId id_;
  const std::shared_ptr<EndSignal> ended_;
  Socket socket_;
  BufferedReader reader_;
  std::string pending_;
  // Guards the write lock's state and the socket's closing against
  // TryWriteNow from other threads; held only for a non-blocking write.
  std::mutex writeMutex_;
  StrandLock writeLock_{writeMutex_};
  boost::system::error_code writeError_;  // the first failed write
  // A Started write: its frame, kept whole, and how much of it went out.
  platform::Bytes startedFrame_;
  std::size_t startedSent_ = 0;
  bool idle_ = false;           // on the strand
  bool stopRequested_ = false;  // on the strand
};

// The request loop of one connection, with its clean-up; returns why it ended.
boost::asio::awaitable<Error> handleConn(const Server& server, std::shared_ptr<Connection> conn, std::string clientAddr);

}  // namespace wsgate::redis
