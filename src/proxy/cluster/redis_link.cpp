#include "proxy/cluster/redis_link.h"

#include "platform/address.h"

#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace wsgate::proxy {

namespace asio = boost::asio;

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

RedisLink* linkOf(const redisAsyncContext* context) { return static_cast<RedisLink*>(context->data); }

void setOption(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

RedisLink::AddressSource RedisLink::FixedAddress(std::string address) {
  return [address = std::move(address)](const AddressFound& found) { found(address, ""); };
}

RedisLink::RedisLink(const ClusterStrand& strand, AddressSource source, std::optional<std::string> password,
                     std::chrono::milliseconds replyDeadline, Hooks hooks)
    : strand_(strand), source_(std::move(source)), password_(std::move(password)), hooks_(std::move(hooks)),
      resolver_(strand), connectDeadline_(strand), retryTimer_(strand), replyDeadline_(replyDeadline),
      deadlineTimer_(strand), backoff_(kFirstBackoff) {}

RedisLink::~RedisLink() { Drop(); }

void RedisLink::Drop() {
  stopping_ = true;
  usable_ = false;
  deadlineTimer_.cancel();
  if (!context_) return;
  redisAsyncContext* context = std::exchange(context_, nullptr);
  redisAsyncFree(context);
}

void RedisLink::Reconnect(const std::string& why) {
  if (stopping_) return;
  resolver_.cancel();
  connectDeadline_.cancel();
  retryTimer_.cancel();
  usable_ = false;
  discardContext();
  backoff_ = kFirstBackoff;
  hooks_.down(why);
  connect();
}

void RedisLink::discardContext() {
  redisAsyncContext* context = std::exchange(context_, nullptr);
  if (!context) return;
  // What hiredis calls back while it frees the context is no longer this link's.
  context->data = nullptr;
  redisAsyncFree(context);
}

void RedisLink::Start() { connect(); }

void RedisLink::Stop() {
  stopping_ = true;
  resolver_.cancel();
  connectDeadline_.cancel();
  retryTimer_.cancel();
  deadlineTimer_.cancel();
  if (!context_) return;
  if (usable_) {
    usable_ = false;
    redisAsyncDisconnect(context_);
  } else {
    Drop();
  }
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
    context_ = redisAsyncConnectUnix(address_.c_str());
    attach();
    return;
  }
  const auto hostPort = platform::SplitHostPort(address_);  // checked by the source
  if (!hostPort) {
    failed("not host:port");
    return;
  }
  int port = 0;
  std::from_chars(hostPort->port.data(), hostPort->port.data() + hostPort->port.size(), port);
  if (platform::LiteralEndpoint(*hostPort)) {
    connectTo(hostPort->host, port);
    return;
  }
  // hiredis would look the name up itself, blocking the thread.
  resolver_.async_resolve(hostPort->host, hostPort->port,
                          [this, port, attempt = attempt_](const boost::system::error_code& error,
                                                           const asio::ip::tcp::resolver::results_type& results) {
                            if (error == asio::error::operation_aborted || stopping_ || attempt != attempt_) return;
                            if (error || results.empty()) {
                              failed(error ? error.message() : "no address");
                              return;
                            }
                            connectTo(results.begin()->endpoint().address().to_string(), port);
                          });
}

void RedisLink::connectTo(const std::string& host, int port) {
  context_ = redisAsyncConnect(host.c_str(), port);
  attach();
  if (context_) keepAlive();
}

void RedisLink::keepAlive() {
  const int fd = context_->c.fd;
  const int seconds = std::max<int>(1, static_cast<int>(replyDeadline_.count() / 1000 / (kKeepAliveProbes + 1)));
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, seconds);
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, seconds);
  setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
  // Unacknowledged bytes past the deadline end the connection too.
  setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(replyDeadline_.count()));
}

void RedisLink::attach() {
  if (!context_) {
    failed("cannot allocate a connection");
    return;
  }
  if (context_->err) {
    const std::string why = context_->errstr;
    redisAsyncFree(context_);
    context_ = nullptr;
    failed(why);
    return;
  }
  context_->data = this;
  redisAsyncSetConnectCallback(context_, onConnect);
  redisAsyncSetDisconnectCallback(context_, onDisconnect);
  AttachToStrand(context_, strand_);
  connectDeadline_.expires_after(kConnectTimeout);
  connectDeadline_.async_wait([this, attempt = attempt_](const boost::system::error_code& error) {
    if (error || stopping_ || attempt != attempt_ || !context_ || usable_) return;
    // Connected but not authenticated yet, hiredis calls the disconnect callback too.
    discardContext();
    failed("connect timed out");
  });
}

void RedisLink::onConnect(const redisAsyncContext* context, int status) {
  RedisLink* link = linkOf(context);
  if (!link) return;
  if (status != REDIS_OK) {
    // hiredis frees the context after this callback.
    link->context_ = nullptr;
    link->connectDeadline_.cancel();
    link->failed(context->errstr);
    return;
  }
  if (!link->password_) {
    link->becomeUsable();
    return;
  }
  const std::string& password = *link->password_;
  redisAsyncCommand(link->context_, onAuth, nullptr, "AUTH %b", password.data(), password.size());
}

void RedisLink::onAuth(redisAsyncContext* context, void* reply, void*) {
  RedisLink* link = linkOf(context);
  const auto* answer = static_cast<const redisReply*>(reply);
  if (!link || !answer || link->stopping_) return;  // the context is being freed
  if (answer->type == REDIS_REPLY_ERROR) {
    link->closeReason_ = std::string("AUTH refused: ") + std::string(answer->str, answer->len);
    redisAsyncDisconnect(context);
    return;
  }
  link->becomeUsable();
}

void RedisLink::becomeUsable() {
  connectDeadline_.cancel();
  usable_ = true;
  backoff_ = kFirstBackoff;
  closeReason_.clear();
  hooks_.up(context_);
}

bool RedisLink::Command(ReplyHandler handler, void* owner, std::span<const std::string_view> args,
                        std::chrono::milliseconds allowance) {
  redisAsyncContext* usable = context();
  if (!usable) return false;
  // The most arguments a cluster command takes (a read names every stream
  // twice); hiredis copies them into its output buffer at once.
  constexpr std::size_t kMostArgs = 16;
  std::array<const char*, kMostArgs> argv{};
  std::array<std::size_t, kMostArgs> lengths{};
  if (args.size() > kMostArgs) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lengths[i] = args[i].size();
  }
  if (redisAsyncCommandArgv(usable, onReply, this, static_cast<int>(args.size()), argv.data(), lengths.data()) !=
      REDIS_OK)
    return false;
  awaiting_.push_back({handler, owner, std::chrono::steady_clock::now() + replyDeadline_ + allowance});
  watchDeadline();
  return true;
}

void RedisLink::onReply(redisAsyncContext*, void* reply, void* privdata) {
  auto* link = static_cast<RedisLink*>(privdata);
  // Replies come in the order of the commands.
  const Awaited awaited = link->awaiting_.front();
  link->awaiting_.pop_front();
  awaited.handler(awaited.owner, static_cast<const redisReply*>(reply));
}

// One wait at a time, for the oldest command: checking at its due time is
// enough, since the later ones are due later or soon after.
void RedisLink::watchDeadline() {
  if (watching_ || awaiting_.empty()) return;
  watching_ = true;
  deadlineTimer_.expires_at(awaiting_.front().due);
  deadlineTimer_.async_wait([this](const boost::system::error_code& error) {
    watching_ = false;
    if (error || stopping_ || awaiting_.empty()) return;
    if (awaiting_.front().due <= std::chrono::steady_clock::now()) {
      deadlinePassed();
      return;
    }
    watchDeadline();
  });
}

void RedisLink::deadlinePassed() {
  const std::string why = fmt::format("no reply within {} ms", replyDeadline_.count());
  usable_ = false;
  // The replies in flight are answered with none; the loss is reported here.
  discardContext();
  awaiting_.clear();
  failed(why);
}

void RedisLink::onDisconnect(const redisAsyncContext* context, int status) {
  RedisLink* link = linkOf(context);
  if (!link) return;
  link->context_ = nullptr;
  link->connectDeadline_.cancel();
  if (link->stopping_) return;
  std::string why = link->closeReason_;
  if (why.empty()) why = status == REDIS_OK ? "connection closed" : context->errstr;
  link->failed(why);
}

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
