#pragma once
// One connection to a Redis server that comes back by itself: it asks its
// source where to connect, connects (a host name is looked up without
// blocking), authenticates when a password is set, tells its owner once it
// is usable, and after a failure or a loss connects again, asking afresh,
// after a pause that doubles up to a bound. A command sent through it must
// be answered within the reply deadline (TCP keep-alive probes within it
// too), or the connection counts as lost: a stalled Redis is noticed, not
// waited for.
// Replies are matched to commands in the order sent. Whatever the server
// sends that fits no command (a reply none awaits, bytes that are not RESP,
// a reply declaring more than any command reads) ends the connection as
// lost, with the reason; a subscribed link hands what no command awaits to
// its subscription's handler instead.
// Everything but construction runs on the strand.
#include "proxy/cluster/resp_reader.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;

namespace wsgate::proxy {

using ClusterStrand = boost::asio::strand<boost::asio::any_io_executor>;

class RedisLink {
 public:
  struct Hooks {
    std::function<void()> up;                          // usable: issue the link's own commands
    std::function<void(const std::string& why)> down;  // a connect failed or the connection was lost
  };
  // Told of the reply to one command; null when the connection ended first.
  using ReplyHandler = void (*)(void* owner, const redisReply* reply);
  // The handler of a command whose reply nobody reads.
  static void IgnoreReply(void*, const redisReply*) {}
  // The answer of a source, once, on the strand: an address as cluster_redis
  // takes it, or none and why.
  using AddressFound = std::function<void(std::optional<std::string> address, const std::string& why)>;
  // Where to connect, asked before each connect.
  using AddressSource = std::function<void(AddressFound found)>;
  static AddressSource FixedAddress(std::string address);

  RedisLink(const ClusterStrand& strand, AddressSource source, std::optional<std::string> password,
            std::chrono::milliseconds replyDeadline, Hooks hooks);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  void Start();
  // Ends the connection after the replies in flight; no reconnect follows.
  void Stop();
  // Ends the connection now: the callbacks of the replies in flight run
  // with no reply. No reconnect follows.
  void Drop();
  // Ends the connection now, as Drop, tells `down` why, and connects again
  // at once, asking the source afresh: the server has moved.
  void Reconnect(const std::string& why);
  // The address of the latest connect; empty before the first.
  const std::string& address() const { return address_; }
  // Whether commands can be sent.
  bool Usable() const { return usable_; }
  // Sends a command whose reply is due within the reply deadline plus
  // `allowance` (the time a blocking command may wait by itself); false,
  // and `handler` never called, when the link is not usable.
  bool Command(ReplyHandler handler, void* owner, std::span<const std::string_view> args,
               std::chrono::milliseconds allowance = {});
  // Sends SUBSCRIBE (or PSUBSCRIBE) as Command does; until the connection
  // ends, `handler` then also takes every reply that no command awaits:
  // the further confirmations and the messages.
  bool Subscribe(ReplyHandler handler, void* owner, std::span<const std::string_view> args);

 private:
  struct Awaited {
    ReplyHandler handler;
    void* owner;
    std::chrono::steady_clock::time_point due;
  };

  // Asks the source where to connect, then connects there, a name looked up without blocking.
  void connect();
  void connectToAddress();
  void connectTo(const boost::asio::generic::stream_protocol::endpoint& endpoint, bool tcp);
  void connected();
  // No delay, and keep-alive probes within the reply deadline.
  void tuneTcp();
  void becomeUsable();
  static void onAuth(void* owner, const redisReply* reply);
  // Whether a completion of connection `attempt` still concerns the open connection.
  bool current(std::uint64_t attempt) const { return attempt == attempt_ && socket_.is_open(); }
  void send(std::span<const std::string_view> args);
  void write();
  void read();
  void received(std::size_t bytes);
  void deliver(ReplyPointer reply);
  // Closes the connection, if open: the callbacks of the replies in flight run with no reply.
  void closeConnection();
  void lose(const std::string& why);
  void failed(const std::string& why);
  void retryLater();
  void watchDeadline();
  void deadlinePassed();

  ClusterStrand strand_;
  const AddressSource source_;
  std::string address_;
  const std::optional<std::string> password_;
  Hooks hooks_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::generic::stream_protocol::socket socket_;
  std::unique_ptr<RespReader> reader_;  // one per connection: a failed one is spent
  std::vector<char> readBuffer_;
  std::string outbox_;   // commands not yet handed to the socket
  std::string sending_;  // the bytes of the write in progress
  bool writing_ = false;
  boost::asio::steady_timer connectDeadline_;
  boost::asio::steady_timer retryTimer_;
  const std::chrono::milliseconds replyDeadline_;
  boost::asio::steady_timer deadlineTimer_;
  bool watching_ = false;
  std::uint64_t watch_ = 0;  // counts the deadline waits: a completion of an earlier one is stale
  std::deque<Awaited> awaiting_;
  ReplyHandler subscribed_ = nullptr;  // takes what no command awaits, once subscribed
  void* subscriber_ = nullptr;
  std::chrono::milliseconds backoff_;
  bool usable_ = false;
  bool stopping_ = false;
  bool closeWhenAnswered_ = false;  // stopping: close once awaiting_ is empty
  // Counts the connects: a source's answer, a timer, a read or a write of
  // an earlier one is stale once another has started.
  std::uint64_t attempt_ = 0;
};

}  // namespace wsgate::proxy
