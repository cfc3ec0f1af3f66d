// A Redis link against a server of the test's own on loopback: replies reach
// the commands in order, a subscription takes what no command awaits, and
// whatever fits no command (an unasked reply, bytes that are not RESP, a
// huge declared array, a refused AUTH, silence, a close) ends the
// connection with its reason and a reconnect, the commands in flight told
// of no reply.
#include "proxy/cluster/redis_link.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <string>
#include <optional>
#include <thread>
#include <vector>

namespace wsgate::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Accepts connections one after another; on each, `greeting` at once, then
// `answer` to the first bytes read, then it reads on until the peer closes
// (or closes itself, `hangUp`).
class ScriptedServer {
 public:
  ScriptedServer(std::string greeting, std::string answer, bool hangUp)
      : greeting_(std::move(greeting)), answer_(std::move(answer)), hangUp_(hangUp) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  void serve() {
    while (true) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      if (!greeting_.empty()) send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
      char buffer[4096];
      if (recv(fd, buffer, sizeof buffer, 0) > 0 && !answer_.empty())
        send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      while (!hangUp_ && recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      close(fd);
    }
  }

  const std::string greeting_;
  const std::string answer_;
  const bool hangUp_;
  int listener_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

struct Seen {
  std::vector<std::string> replies;  // "none" for a command told of no reply
  std::vector<std::string> downs;
};

void record(void* owner, const redisReply* reply) {
  static_cast<Seen*>(owner)->replies.push_back(!reply ? "none"
                                               : reply->type == REDIS_REPLY_ARRAY
                                                   ? "array of " + std::to_string(reply->elements)
                                                   : std::string(reply->str, reply->len));
}

struct Case {
  std::string name;
  std::string greeting;
  std::string answer;
  bool hangUp;
  std::optional<std::string> password;
  std::string down;                  // the first reason given; empty: none
  std::vector<std::string> replies;  // what the PING sent once usable is told
};

// Runs a link against the case's server until it has given a reason, then
// until it has connected again; or, with no reason expected, for a while.
void run(const Case& c, bool subscribe) {
  ScriptedServer server(c.greeting, c.answer, c.hangUp);
  asio::io_context io;
  const ClusterStrand strand = asio::make_strand(io.get_executor());
  Seen seen;
  RedisLink* self = nullptr;
  RedisLink link(strand, RedisLink::FixedAddress(server.Address()), c.password, 300ms,
                 {[&] {
                    const std::string_view ping[] = {"PING"};
                    const std::string_view channel[] = {"SUBSCRIBE", "c"};
                    if (subscribe) {
                      self->Subscribe(record, &seen, channel);
                    } else {
                      self->Command(record, &seen, ping);
                    }
                  },
                  [&](const std::string& why) { seen.downs.push_back(why); }});
  self = &link;
  asio::post(strand, [&] { link.Start(); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  const auto done = [&] { return c.down.empty() ? false : !seen.downs.empty() && server.Accepted() >= 2; };
  const auto until = c.down.empty() ? std::chrono::steady_clock::now() + 500ms : deadline;
  while (!done() && std::chrono::steady_clock::now() < until) io.run_for(20ms);
  asio::post(strand, [&] { link.Drop(); });
  io.run_for(20ms);
  if (c.down.empty()) {
    EXPECT_TRUE(seen.downs.empty()) << c.name << ": " << (seen.downs.empty() ? "" : seen.downs.front());
  } else {
    ASSERT_FALSE(seen.downs.empty()) << c.name;
    EXPECT_EQ(seen.downs.front(), c.down) << c.name;
    EXPECT_GE(server.Accepted(), 2) << c.name << ": connects again";
  }
  const std::vector<std::string> first(seen.replies.begin(),
                                       seen.replies.begin() + std::min(seen.replies.size(), c.replies.size()));
  EXPECT_EQ(first, c.replies) << c.name;
}

TEST(RedisLink, EndsTheConnectionOnWhatFitsNoCommandAndConnectsAgain) {
  const std::vector<Case> cases = {
      {"an answer", "", "+PONG\r\n", false, {}, "", {"PONG"}},
      {"an answer after AUTH", "", "+OK\r\n+PONG\r\n", false, "secret", "", {"PONG"}},
      // Taken for the answer to the first command, which makes the real answer one too many.
      {"a reply before any command", "+OK\r\n", "+PONG\r\n", false, {}, "unexpected reply", {"OK"}},
      {"an extra reply", "", "+PONG\r\n+PONG\r\n", false, {}, "unexpected reply", {"PONG"}},
      {"garbage", "", "%garbage\r\n", false, {}, "unreadable reply: Protocol error, got \"%\" as reply type byte",
       {"none"}},
      {"a huge declared array", "", "*333333333\r\n", false, {}, "reply too large", {"none"}},
      {"AUTH refused", "", "-WRONGPASS invalid password\r\n", false, "secret", "AUTH refused: WRONGPASS invalid password",
       {}},
      {"silence", "", "", false, {}, "no reply within 300 ms", {"none"}},
      {"a close", "", "", true, {}, "Server closed the connection", {"none"}},
  };
  for (const Case& c : cases) run(c, false);
}

TEST(RedisLink, ASubscriptionTakesWhatNoCommandAwaits) {
  const std::string confirm = "*3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n";
  const std::string message = "*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$2\r\nhi\r\n";
  run({"messages", "", confirm + message + message, false, {}, "", {"array of 3", "array of 3", "array of 3"}}, true);
  run({"garbage", "", confirm + "%x\r\n", false, {}, "unreadable reply: Protocol error, got \"%\" as reply type byte",
       {"array of 3"}},
      true);
}

}  // namespace
}  // namespace wsgate::proxy
