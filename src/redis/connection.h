#pragma once
// One control connection: its socket on its own strand, its read buffer,
// the replies waiting to be sent, and the write lock that keeps frames of
// several writers whole on the wire.
#include "redis/buffered_reader.h"
#include "redis/error.h"
#include "redis/reply.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <string>

namespace wsgate::redis {

class Server;

// An async lock for coroutines that all run on one strand: it never blocks
// a thread, and it is handed straight to the next waiter.
class StrandLock {
 public:
  boost::asio::awaitable<void> Lock();
  void Unlock();

 private:
  bool held_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

struct ReadOutcome {
  bool ok = false;
  bool endOfStream = false;
  std::string error;  // "EOF" at the end of the stream
};

class Connection {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  explicit Connection(Socket socket);

  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }
  BufferedReader& Reader() { return reader_; }
  // Reads what has arrived into the reader.
  boost::asio::awaitable<ReadOutcome> ReadMore();
  // Replies of the request loop, gathered until Flush sends them at once.
  std::string& Pending() { return pending_; }
  boost::asio::awaitable<Error> Flush();
  // Writes `bytes` whole, under the write lock.
  boost::asio::awaitable<WriteResult> WriteLocked(std::string_view bytes);
  void Close();

 private:
  Socket socket_;
  BufferedReader reader_;
  std::string pending_;
  StrandLock writeLock_;
  boost::system::error_code writeError_;  // the first failed write
};

// The request loop of one connection, with its clean-up; returns why it ended.
boost::asio::awaitable<Error> handleConn(const Server& server, std::shared_ptr<Connection> conn, std::string clientAddr);

}  // namespace wsgate::redis
