#pragma once
// One control connection: its socket on its own strand, its read buffer, the
// replies gathered for one write, and the outbound queue that replies and
// published messages share, so frames of several writers stay whole on the
// wire and only the strand writes to the socket.
#include "platform/bytes.h"
#include "platform/outbound_queue.h"
#include "redis/buffered_reader.h"
#include "redis/client.h"
#include "redis/error.h"
#include "redis/reply.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <memory>
#include <string>

namespace wsgate::redis {

class Server;

struct ReadOutcome {
  bool ok = false;
  bool endOfStream = false;
  std::string error;  // "EOF" at the end of the stream
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  // `queueBytes` may wait in the outbound queue before a subscriber counts as too slow.
  static std::shared_ptr<Connection> Make(Socket socket, std::size_t queueBytes);

  ConnectionId Id() const { return id_; }
  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }
  BufferedReader& Reader() { return reader_; }
  // Reads what has arrived into the reader.
  boost::asio::awaitable<ReadOutcome> ReadMore();
  // Replies of the request loop, gathered until Flush sends them at once.
  std::string& Pending() { return pending_; }
  // Queues the gathered replies and waits until they were written.
  boost::asio::awaitable<Error> Flush();
  // From any thread: queues one frame of a published message or a ping;
  // OverBound when the subscriber let its queue pass the bound.
  platform::Pushed Publish(platform::OutboundFrame frame);
  std::size_t QueueBoundBytes() const { return outbound_.BoundBytes(); }
  // On the strand: the error of the write that failed, if one did.
  const boost::system::error_code& WriteFailure() const { return outbound_.Failure(); }
  // Closes the socket, on the strand; CloseLater from any thread.
  void Close();
  void CloseLater();

  // A stop of the server, on the strand: the connection ends as soon as it
  // waits for its client (at once when it waits now); a command in progress
  // finishes and its reply goes out first.
  void StopWhenIdle();
  bool StopRequested() const { return stopRequested_; }
  // Marks, on the strand, whether the request loop waits for the client's
  // next request, as it does while its subscriptions stream.
  void SetIdle(bool idle) { idle_ = idle; }

 private:
  Connection(Socket socket, std::size_t queueBytes);

  const ConnectionId id_;
  Socket socket_;
  BufferedReader reader_;
  std::string pending_;
  platform::OutboundQueue<Socket> outbound_;
  bool idle_ = false;           // on the strand
  bool stopRequested_ = false;  // on the strand
};

// The request loop of one connection, with its clean-up; returns why it ended.
boost::asio::awaitable<Error> handleConn(const Server& server, std::shared_ptr<Connection> conn, std::string clientAddr);

}  // namespace wsgate::redis
