// The dispatcher on one connection record: the password gate and the
// subscribed connection's rule as checks of the rows' flags, the server's own
// rows, the two log lines with their credentials masked, and the counts.
#include "redis/dispatcher.h"

#include "redis/channel_writer.h"
#include "redis/connection.h"
#include "redis/reply.h"

#include "dispatch_once.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace redis = wsgate::redis;
using redis::Arguments;
using redis::Call;
using redis::Client;

namespace {

// Any bound will do: nothing is queued for the subscriber these tests make.
constexpr std::size_t kSubscriberQueueBytes = 1u << 20;
constexpr const char* kPasswordText = "s3cret";
constexpr const char* kRan = "+RAN\r\n";
constexpr const char* kNoAuth = "-NOAUTH Authentication required.\r\n";
constexpr const char* kWrongArity = "-ERROR Wrong number of arguments\r\n";
constexpr const char* kWrongPass = "-WRONGPASS invalid username-password pair or user is disabled.\r\n";
constexpr const char* kNoPassword =
    "-ERR AUTH <password> called without any password configured for the default user. Are you sure your "
    "configuration is correct?\r\n";
constexpr const char* kNotSupported = "-ERROR Method is not supported\r\n";
constexpr const char* kHelloNoAuth =
    "-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO <proto> AUTH <user> "
    "<pass> option can be used to authenticate the client and select the RESP protocol version at the same time\r\n";

std::string refusedWhileSubscribed(const std::string& name) {
  return "-ERR Can't execute '" + name +
         "': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed in this context\r\n";
}

struct Step {
  std::string name;
  std::vector<std::string> args;
  std::string answer;
  // What the row ran with, when it ran and that differs from `args`.
  std::optional<std::vector<std::string>> ranWith{};
};

// One connection on a dispatcher whose handler rows record what they ran with.
class Session {
 public:
  explicit Session(std::optional<std::string> password) : dispatcher_(rows(), password) {
    EXPECT_FALSE(dispatcher_.Check());
    client_.Host = "127.0.0.1:5000";
  }

  std::string Send(const std::string& name, const std::vector<std::string>& args) {
    const redis::Outcome outcome = DispatchOnce(io_, dispatcher_, client_, name, args);
    lastEndsConnection_ = outcome.endsConnection;
    return ReplyBytes(outcome, client_.Proto);
  }

  void Run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      ran_.reset();
      EXPECT_EQ(Send(step.name, step.args), step.answer) << step.name;
      if (step.answer == kRan) {
        EXPECT_EQ(ran_, step.ranWith.value_or(step.args)) << step.name;
      }
    }
  }

  // Makes the connection a subscriber, as a confirmed SUBSCRIBE does.
  void Subscribe() {
    client_.Subscribed.Add(std::make_shared<redis::ChannelWriter>(client_.Host, 1, "news",
                                                                  redis::Connection::Make(redis::Connection::Socket(io_), kSubscriberQueueBytes)));
  }

  Client& client() { return client_; }
  const redis::Dispatcher& dispatcher() const { return dispatcher_; }
  bool LastEndsConnection() const { return lastEndsConnection_; }

 private:
  redis::CommandTable rows() {
    auto record = [this](const Arguments& args, Client&) -> Call {
      std::vector<std::string> texts;
      for (const auto& arg : args) texts.push_back(*arg);
      ran_ = texts;
      return redis::readyCall(redis::ownedReply(redis::StatusReply("RAN")));
    };
    redis::CommandTable table;
    for (const char* name : {"set", "number", "publish", "info"}) {
      table.push_back({name, 0, redis::kNoArgLimit, record});
    }
    table.push_back({"subscribe", 0, redis::kNoArgLimit, record, redis::kAllowedWhileSubscribed});
    table.push_back({"hello", 0, redis::kNoArgLimit, record, redis::kAuthOption});
    return table;
  }

  asio::io_context io_;
  const redis::Dispatcher dispatcher_;
  Client client_;
  std::optional<std::vector<std::string>> ran_;
  bool lastEndsConnection_ = false;
};

}  // namespace

TEST(Dispatcher, WithoutAPasswordEverythingRuns) {
  Session(std::nullopt).Run({
      {"set", {"*", "x"}, kRan},
      {"hello", {"3", "AUTH", "u", "p"}, kRan},
      {"auth", {"x"}, kNoPassword},
      {"auth", {"default", "x"}, kNoPassword},
      {"auth", {}, kNoPassword},
      {"auth", {"a", "b", "c"}, kWrongArity},
      {"nosuch", {}, kNotSupported},
  });
}

TEST(Dispatcher, AuthOpensTheConnection) {
  Session session(kPasswordText);
  session.Run({
      {"set", {"*", "x"}, kNoAuth},
      {"subscribe", {"*"}, kNoAuth},
      {"unsubscribe", {}, kNoAuth},
      {"ping", {}, kNoAuth},
      {"nosuch", {}, kNoAuth},
      {"auth", {"wrong"}, kWrongPass},
      {"auth", {"other", kPasswordText}, kWrongPass},
      {"auth", {""}, kWrongPass},
      {"auth", {}, kWrongArity},
      {"auth", {"default", kPasswordText, "x"}, kWrongArity},
      {"number", {}, kNoAuth},
      {"auth", {"default", kPasswordText}, "+OK\r\n"},
      {"set", {"*", "x"}, kRan},
      // A wrong password later keeps the connection open.
      {"auth", {"wrong"}, kWrongPass},
      {"number", {}, kRan},
      {"ping", {}, "+PONG\r\n"},
      {"nosuch", {}, kNotSupported},
  });
  Session(kPasswordText).Run({{"auth", {kPasswordText}, "+OK\r\n"}, {"publish", {"*", "x"}, kRan}});
}

TEST(Dispatcher, QuitRunsBeforeThePasswordAndEndsTheConnection) {
  Session session(kPasswordText);
  EXPECT_EQ(session.Send("quit", {"any", "thing"}), "+OK\r\n");
  EXPECT_TRUE(session.LastEndsConnection());
}

TEST(Dispatcher, HelloAuthOpensTheConnectionAndRunsOnWithoutTheOption) {
  Session(kPasswordText).Run({
      {"hello", {"3"}, kHelloNoAuth},
      {"hello", {"3", "AUTH", "default", "wrong"}, kWrongPass},
      {"hello", {"3", "AUTH", kPasswordText, "default"}, kWrongPass},
      {"number", {}, kNoAuth},
      {"hello", {"3", "auth", "default", kPasswordText, "SETNAME", "n"}, kRan,
       std::vector<std::string>{"3", "SETNAME", "n"}},
      {"hello", {"2"}, kRan},
      {"info", {}, kRan},
  });
}

TEST(Dispatcher, SubscriberRunsOnlyItsRows) {
  Session session(std::nullopt);
  session.Subscribe();
  session.Run({
      {"number", {}, refusedWhileSubscribed("number")},
      {"nosuch", {}, refusedWhileSubscribed("nosuch")},
      {"auth", {"x"}, refusedWhileSubscribed("auth")},
      // A peer's name is quoted as the log shows it: on one line.
      {"a\r\nb", {}, refusedWhileSubscribed("a\\r\\nb")},
      {"subscribe", {"more"}, kRan},
      {"ping", {}, "*2\r\n$4\r\npong\r\n$0\r\n\r\n"},
      {"ping", {"hi"}, "*2\r\n$4\r\npong\r\n$2\r\nhi\r\n"},
      {"ping", {"a", "b"}, kWrongArity},
      {"quit", {}, "+OK\r\n"},
  });
}

TEST(Dispatcher, Resp3SubscriberGetsThePlainPing) {
  Session session(std::nullopt);
  session.Subscribe();
  session.client().Proto = redis::Protocol::Resp3;
  session.Run({
      {"ping", {}, "+PONG\r\n"},
      {"ping", {"hi"}, "$2\r\nhi\r\n"},
      {"number", {}, refusedWhileSubscribed("number")},
  });
}

TEST(Dispatcher, LogsEveryRequestOnceAndARunCommandTwiceWithCredentialsMasked) {
  struct Case {
    std::optional<std::string> password;
    std::string name;
    std::vector<std::string> args;
    std::string log;
  };
  const std::string host = "127.0.0.1:5000";
  const Case cases[] = {
      {std::nullopt, "set", {"a", "b"}, host + " command set args [a b]\n" + host + " \"set\" \"a\" \"b\"\n"},
      {std::nullopt, "auth", {"default", "pw"}, host + " command auth args [*** ***]\n" + host + " \"auth\" \"***\" \"***\"\n"},
      {kPasswordText, "auth", {"pw"},
       host + " command auth args [***]\n" + host + " gave a wrong password, 1 of 10 before the connection is closed\n"},
      {kPasswordText, "auth", {"default", kPasswordText}, host + " command auth args [*** ***]\n"},
      {std::nullopt, "hello", {"3", "AUTH", "u", "pw", "SETNAME", "n"},
       host + " command hello args [3 AUTH *** *** *** ***]\n" + host +
           " \"hello\" \"3\" \"AUTH\" \"***\" \"***\" \"***\" \"***\"\n"},
      // The protocol version left out, the option misspelt in case or cut
      // short: every argument after the word is masked.
      {kPasswordText, "hello", {"AUTH", "default", kPasswordText},
       host + " command hello args [AUTH *** ***]\n"},
      {std::nullopt, "hello", {"auth", "default", "pw"},
       host + " command hello args [auth *** ***]\n" + host + " \"hello\" \"auth\" \"***\" \"***\"\n"},
      {kPasswordText, "hello", {"3", "Auth", kPasswordText}, host + " command hello args [3 Auth ***]\n"},
      {kPasswordText, "hello", {"3", "SETNAME", "n", "AUTH", "default", kPasswordText, "x"},
       host + " command hello args [3 SETNAME n AUTH *** *** ***]\n" + host +
           " \"hello\" \"3\" \"SETNAME\" \"n\" \"x\"\n"},
      {kPasswordText, "hello", {"3", "auth", "default", kPasswordText},
       host + " command hello args [3 auth *** ***]\n" + host + " \"hello\" \"3\"\n"},
      // An unknown name masks nothing: only rows know their credentials.
      {std::nullopt, "nosuch", {"auth", "x"}, host + " command nosuch args [auth x]\n"},
      {kPasswordText, "set", {"a"}, host + " command set args [a]\n"},
      {std::nullopt, "quit", {}, host + " command quit args []\n"},
      {std::nullopt, "ping", {}, host + " command ping args []\n" + host + " \"ping\"\n"},
  };
  for (const auto& c : cases) {
    Session session(c.password);
    LogCapture capture;
    session.Send(c.name, c.args);
    EXPECT_EQ(capture.Text(), c.log) << c.name;
  }
}

TEST(Dispatcher, CountsEveryRequestByRowAndTheRestAsOther) {
  Session session(kPasswordText);
  for (const char* name : {"set", "set", "quit", "nosuch", "auth", "unsubscribe"}) session.Send(name, {});
  EXPECT_EQ(session.dispatcher().CommandsProcessed(), 6u);
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [name, count] : session.dispatcher().CommandCounts()) counts[name] = count;
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"auth", 1},
                                                         {"hello", 0},
                                                         {"info", 0},
                                                         {"number", 0},
                                                         {"other", 1},
                                                         {"ping", 0},
                                                         {"publish", 0},
                                                         {"quit", 1},
                                                         {"set", 2},
                                                         {"subscribe", 0},
                                                         {"unsubscribe", 1}}));
}

TEST(Dispatcher, HandlerRowsCannotTakeTheServersNames) {
  for (const char* name : {"auth", "ping", "quit", "unsubscribe"}) {
    redis::CommandTable rows{{name, 0, 0, [](const Arguments&, Client&) -> Call { return redis::okReply(); }}};
    EXPECT_EQ(redis::Dispatcher(std::move(rows), std::nullopt).Check(),
              redis::Error(std::string("command ") + name + " is listed twice"));
  }
}
