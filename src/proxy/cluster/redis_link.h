#pragma once
// One connection to a Redis server that comes back by itself: it asks its
// source where to connect, connects (a host name is looked up without
// blocking), authenticates when a password is set, tells its owner once it
// is usable, and after a failure or a loss connects again, asking afresh,
// after a pause that doubles up to a bound. A command sent through it must
// be answered within the reply deadline (TCP keep-alive probes within it
// too), or the connection counts as lost: a stalled Redis is noticed, not
// waited for.
// Everything but construction runs on the strand.
#include "proxy/cluster/hiredis_asio.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct redisAsyncContext;
struct redisReply;

namespace wsgate::proxy {

class RedisLink {
 public:
  struct Hooks {
    std::function<void(redisAsyncContext*)> up;       // usable: issue the link's own commands
    std::function<void(const std::string& why)> down;  // a connect failed or the connection was lost
  };
  // Told of the reply to one command; null when the connection ended first.
  using ReplyHandler = void (*)(void* owner, const redisReply* reply);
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
  // The context while the link is usable, else null.
  redisAsyncContext* context() const { return usable_ ? context_ : nullptr; }
  // Sends a command whose reply is due within the reply deadline plus
  // `allowance` (the time a blocking command may wait by itself); false,
  // and `handler` never called, when the link is not usable.
  bool Command(ReplyHandler handler, void* owner, std::span<const std::string_view> args,
               std::chrono::milliseconds allowance = {});
  // The commands sent through Command that await their reply.
  std::size_t Awaiting() const { return awaiting_.size(); }

 private:
  struct Awaited {
    ReplyHandler handler;
    void* owner;
    std::chrono::steady_clock::time_point due;
  };

  // Asks the source where to connect, then connects there, a name looked up without blocking.
  void connect();
  void connectToAddress();
  void connectTo(const std::string& host, int port);
  void attach();
  // Frees the context, if any, without its callbacks reaching this link.
  void discardContext();
  void becomeUsable();
  void failed(const std::string& why);
  void retryLater();
  static void onConnect(const redisAsyncContext* context, int status);
  static void onDisconnect(const redisAsyncContext* context, int status);
  static void onAuth(redisAsyncContext* context, void* reply, void* privdata);
  static void onReply(redisAsyncContext* context, void* reply, void* privdata);
  void keepAlive();
  void watchDeadline();
  void deadlinePassed();

  ClusterStrand strand_;
  const AddressSource source_;
  std::string address_;
  const std::optional<std::string> password_;
  Hooks hooks_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer connectDeadline_;
  boost::asio::steady_timer retryTimer_;
  const std::chrono::milliseconds replyDeadline_;
  boost::asio::steady_timer deadlineTimer_;
  bool watching_ = false;
  std::deque<Awaited> awaiting_;
  std::chrono::milliseconds backoff_;
  redisAsyncContext* context_ = nullptr;
  bool usable_ = false;
  bool stopping_ = false;
  // Counts the connects: a source's answer, a timer or a deadline of an
  // earlier one is stale once Reconnect has started another.
  std::uint64_t attempt_ = 0;
  std::string closeReason_;  // why this side ends the connection, when it does
};

}  // namespace wsgate::proxy
