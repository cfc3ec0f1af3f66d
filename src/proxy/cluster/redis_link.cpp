#include "proxy/cluster/redis_link.h"

#include "platform/address.h"
#include "redis/reply.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace wsgate::proxy {

namespace asio = boost::asio;
using GenericEndpoint = asio::generic::stream_protocol::endpoint;

namespace {

// The first pause before a reconnect, and the longest: a restarted Redis is
// found again within this bound, and a dead one costs a connect per bound.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{2000};
// A connect that has not finished by then counts as failed: a silent
// network must not keep the node waiting.
constexpr std::chrono::seconds kConnectTimeout{3};

// TCP keep-alive probes, once the connection has been idle a while: this
// many, spaced so that the last falls within the reply deadline.
constexpr int kKeepAliveProbes = 3;

// What one read takes from the socket at most.
constexpr std::size_t kReadChunk = 64 * 1024;

void setOption(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

RedisLink::AddressSource RedisLink::FixedAddress(std::string address) {
  return [address = std::move(address)](const AddressFound& found) { found(address, ""); };
}

RedisLink::RedisLink(const ClusterStrand& strand, AddressSource source, std::optional<std::string> password,
                     std::chrono::milliseconds replyDeadline, Hooks hooks)
    : strand_(strand), source_(std::move(source)), password_(std::move(password)), hooks_(std::move(hooks)),
      resolver_(strand), socket_(strand), readBuffer_(kReadChunk), connectDeadline_(strand), retryTimer_(strand),
      replyDeadline_(replyDeadline), deadlineTimer_(strand), backoff_(kFirstBackoff) {}

RedisLink::~RedisLink() { Drop(); }

void RedisLink::Start() { connect(); }

void RedisLink::Stop() {
  stopping_ = true;
  resolver_.cancel();
  connectDeadline_.cancel();
  retryTimer_.cancel();
  deadlineTimer_.cancel();
  if (usable_ && !awaiting_.empty()) {
    usable_ = false;
    closeWhenAnswered_ = true;
    return;
  }
  closeConnection();
}

void RedisLink::Drop() {
  stopping_ = true;
  resolver_.cancel();
  retryTimer_.cancel();
  closeConnection();
}

void RedisLink::Reconnect(const std::string& why) {
  if (stopping_) return;
  resolver_.cancel();
  retryTimer_.cancel();
  closeConnection();
  backoff_ = kFirstBackoff;
  hooks_.down(why);
  connect();
}

void RedisLink::connect() {
  if (stopping_) return;
  source_([this, attempt = ++attempt_](std::optional<std::string> address, const std::string& why) {
    if (stopping_ || attempt != attempt_) return;
    if (!address) {
      failed(why);
      return;
    }
    address_ = std::move(*address);
    connectToAddress();
  });
}

void RedisLink::connectToAddress() {
  if (address_.starts_with('/')) {
    connectTo(asio::local::stream_protocol::endpoint(address_), false);
    return;
  }
  const auto hostPort = platform::SplitHostPort(address_);  // checked by the source
  if (!hostPort) {
    failed("not host:port");
    return;
  }
  std::uint16_t port = 0;
  std::from_chars(hostPort->port.data(), hostPort->port.data() + hostPort->port.size(), port);
  if (platform::LiteralEndpoint(*hostPort)) {
    connectTo(asio::ip::tcp::endpoint(asio::ip::make_address(hostPort->host), port), true);
    return;
  }
  resolver_.async_resolve(hostPort->host, hostPort->port,
                          [this, attempt = attempt_](const boost::system::error_code& error,
                                                     const asio::ip::tcp::resolver::results_type& results) {
                            if (error == asio::error::operation_aborted || stopping_ || attempt != attempt_) return;
                            if (error || results.empty()) {
                              failed(error ? error.message() : "no address");
                              return;
                            }
                            connectTo(results.begin()->endpoint(), true);
                          });
}

void RedisLink::connectTo(const GenericEndpoint& endpoint, bool tcp) {
  boost::system::error_code error;
  socket_.open(endpoint.protocol(), error);
  if (error) {
    failed(error.message());
    return;
  }
  if (tcp) tuneTcp();
  reader_ = std::make_unique<RespReader>();
  socket_.async_connect(endpoint, [this, attempt = attempt_](const boost::system::error_code& error) {
    if (!current(attempt)) return;
    if (error) {
      lose(error.message());
      return;
    }
    connected();
  });
  connectDeadline_.expires_after(kConnectTimeout);
  connectDeadline_.async_wait([this, attempt = attempt_](const boost::system::error_code& error) {
    if (error || stopping_ || usable_ || !current(attempt)) return;
    lose("connect timed out");
  });
}

void RedisLink::tuneTcp() {
  const int fd = socket_.native_handle();
  // Commands go out as they are sent: each write holds what was queued meanwhile.
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  const int seconds = std::max<int>(1, static_cast<int>(replyDeadline_.count() / 1000 / (kKeepAliveProbes + 1)));
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, seconds);
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, seconds);
  setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
  // Unacknowledged bytes past the deadline end the connection too.
  setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(replyDeadline_.count()));
}

void RedisLink::connected() {
  read();
  if (!password_) {
    becomeUsable();
    return;
  }
  // The connect deadline bounds the answer, as it bounds the connect.
  awaiting_.push_back({onAuth, this, std::chrono::steady_clock::time_point::max()});
  const std::string_view auth[] = {"AUTH", *password_};
  send(auth);
}

void RedisLink::onAuth(void* owner, const redisReply* reply) {
  auto* link = static_cast<RedisLink*>(owner);
  if (!reply) return;  // the connection is ending
  if (reply->type == REDIS_REPLY_ERROR) {
    link->lose("AUTH refused: " + std::string(reply->str, reply->len));
    return;
  }
  link->becomeUsable();
}

void RedisLink::becomeUsable() {
  connectDeadline_.cancel();
  usable_ = true;
  backoff_ = kFirstBackoff;
  hooks_.up();
}

bool RedisLink::Command(ReplyHandler handler, void* owner, std::span<const std::string_view> args,
                        std::chrono::milliseconds allowance) {
  if (!usable_) return false;
  send(args);
  awaiting_.push_back({handler, owner, std::chrono::steady_clock::now() + replyDeadline_ + allowance});
  watchDeadline();
  return true;
}

bool RedisLink::Subscribe(ReplyHandler handler, void* owner, std::span<const std::string_view> args) {
  if (!Command(handler, owner, args)) return false;
  subscribed_ = handler;
  subscriber_ = owner;
  return true;
}

void RedisLink::send(std::span<const std::string_view> args) {
  redis::StringSink sink(outbox_);
  redis::writeAggregateHeader(redis::Aggregate::Array, args.size(), sink);
  for (const std::string_view arg : args) {
    redis::writeBulkHeader(arg.size(), sink);
    sink.Write(arg);
    sink.Write("\r\n");
  }
  if (!writing_) write();
}

// One write at a time; what is sent meanwhile waits in the outbox and goes in the next.
void RedisLink::write() {
  writing_ = true;
  sending_.clear();
  std::swap(sending_, outbox_);
  asio::async_write(socket_, asio::buffer(sending_),
                    [this, attempt = attempt_](const boost::system::error_code& error, std::size_t) {
                      if (!current(attempt)) return;
                      writing_ = false;
                      if (error) {
                        lose(error.message());
                        return;
                      }
                      if (!outbox_.empty()) write();
                    });
}

void RedisLink::read() {
  socket_.async_read_some(asio::buffer(readBuffer_),
                          [this, attempt = attempt_](const boost::system::error_code& error, std::size_t bytes) {
                            if (!current(attempt)) return;
                            if (error) {
                              lose(error == asio::error::eof ? "Server closed the connection" : error.message());
                              return;
                            }
                            received(bytes);
                            if (current(attempt)) read();
                          });
}

void RedisLink::received(std::size_t bytes) {
  const std::uint64_t attempt = attempt_;
  if (reader_->Feed({readBuffer_.data(), bytes})) {
    while (ReplyPointer reply = reader_->Next()) {
      deliver(std::move(reply));
      // A handler may have ended the connection, or started another.
      if (!current(attempt)) return;
    }
  }
  // A copy: a reconnect that losing may start replaces the reader.
  if (const std::string why = reader_->Error(); !why.empty()) lose(why);
}

void RedisLink::deliver(ReplyPointer reply) {
  if (!awaiting_.empty()) {
    const Awaited awaited = awaiting_.front();
    awaiting_.pop_front();
    awaited.handler(awaited.owner, reply.get());
    if (closeWhenAnswered_ && awaiting_.empty()) closeConnection();
    return;
  }
  if (subscribed_) {
    subscribed_(subscriber_, reply.get());
    return;
  }
  lose("unexpected reply");
}

void RedisLink::closeConnection() {
  usable_ = false;
  closeWhenAnswered_ = false;
  connectDeadline_.cancel();
  deadlineTimer_.cancel();
  watching_ = false;
  boost::system::error_code ignored;
  socket_.close(ignored);
  outbox_.clear();
  writing_ = false;
  subscribed_ = nullptr;
  subscriber_ = nullptr;
  std::deque<Awaited> unanswered = std::move(awaiting_);
  awaiting_.clear();
  for (const Awaited& awaited : unanswered) awaited.handler(awaited.owner, nullptr);
}

void RedisLink::lose(const std::string& why) {
  closeConnection();
  failed(why);
}

// One wait at a time, for the oldest command: checking at its due time is
// enough, since the later ones are due later or soon after.
void RedisLink::watchDeadline() {
  if (watching_ || awaiting_.empty()) return;
  watching_ = true;
  deadlineTimer_.expires_at(awaiting_.front().due);
  deadlineTimer_.async_wait([this, watch = ++watch_](const boost::system::error_code& error) {
    if (error || watch != watch_) return;
    watching_ = false;
    if (stopping_ || awaiting_.empty()) return;
    if (awaiting_.front().due <= std::chrono::steady_clock::now()) {
      deadlinePassed();
      return;
    }
    watchDeadline();
  });
}

void RedisLink::deadlinePassed() { lose(fmt::format("no reply within {} ms", replyDeadline_.count())); }

void RedisLink::failed(const std::string& why) {
  usable_ = false;
  if (stopping_) return;
  hooks_.down(why);
  retryLater();
}

void RedisLink::retryLater() {
  retryTimer_.expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  retryTimer_.async_wait([this, attempt = attempt_](const boost::system::error_code& error) {
    if (!error && attempt == attempt_) connect();
  });
}

}  // namespace wsgate::proxy
