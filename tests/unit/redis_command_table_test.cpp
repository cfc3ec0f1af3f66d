#include "redis/command_table.h"

#include "log_capture.h"
#include "platform/logger.h"
#include "proxy/gateway/gateway.h"
#include "redis/error_replies.h"
#include "redis/password_gate.h"
#include "redis/server_commands.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <stdexcept>

namespace asio = boost::asio;
namespace redis = wsgate::redis;
using redis::Arguments;
using redis::Call;
using redis::Client;
using wsgate::platform::Bytes;
using wsgate::platform::MakeBytes;

namespace {

asio::awaitable<redis::Outcome> ready(redis::Outcome outcome) { co_return outcome; }

asio::awaitable<redis::Outcome> later(std::int64_t n) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return redis::ownedReply(redis::IntegerReply(n + 1));
}

// One row per conversion and reply kind, recording what its command ran with.
struct Recorder {
  redis::CommandTable Commands() {
    return {
        {"pair", 2, 2, [this](const Arguments& args, Client&) -> Call {
           calls.push_back(*args[0] + "=" + *args[1]);
           return ready(redis::okReply());
         }},
        {"number", 1, 1, [](const Arguments& args, Client&) -> Call {
           redis::Got<std::int64_t> n = redis::integerArgument(args[0]);
           if (n.error) return n.error;
           return ready(redis::ownedReply(redis::IntegerReply(n.value * 2)));
         }},
        {"texts", 1, redis::kNoArgLimit, [this](const Arguments& args, Client&) -> Call {
           std::vector<std::string> texts = redis::textsFrom(args, 0);
           calls.push_back(std::to_string(texts.size()));
           return ready(redis::ownedReply(redis::MultiBulkReply(redis::ValueList(texts.begin(), texts.end()))));
         }},
        {"hash", 2, redis::kNoArgLimit, [](const Arguments& args, Client&) -> Call {
           redis::Got<redis::ByteMap> map = redis::mapFrom(args, 1);
           if (map.error) return map.error;
           return ready(redis::ownedReply(redis::IntegerReply(static_cast<std::int64_t>(map.value.size()))));
         }},
        {"who", 0, redis::kNoArgLimit, [](const Arguments& args, Client& client) -> Call {
           const std::size_t rest = redis::bytesFrom(args, 0).size();
           return ready(redis::ownedReply(redis::BulkReply(client.Host + ":" + std::to_string(rest))));
         }},
        {"both", 0, 0, [](const Arguments&, Client&) -> Call { return ready(redis::errorValueReply("both set")); }},
        {"later", 1, 1, [](const Arguments& args, Client&) -> Call {
           redis::Got<std::int64_t> n = redis::integerArgument(args[0]);
           if (n.error) return n.error;
           return later(n.value);
         }},
        {"status", 0, 0,
         [](const Arguments&, Client&) -> Call { return ready(redis::ownedReply(redis::StatusReply("QUEUED"))); }},
        {"required", 2, 2, [this](const Arguments& args, Client&) -> Call {
           calls.push_back(*args[0] + *args[1]);
           return ready(redis::okReply());
         }, redis::kArgumentsRequired},
        {"answered", 0, 0, [](const Arguments&, Client&) -> Call { return redis::okReply(); }},
    };
  }
  std::vector<std::string> calls;
};

struct Answer {
  std::string bytes;
  std::vector<std::string> args;  // the request's arguments afterwards
  std::string log;
};

Answer run(const redis::Command& command, std::vector<std::string> args) {
  redis::Request request;
  request.Name = command.name;
  request.Host = "127.0.0.1:5000";
  for (auto& arg : args) request.Args.push_back(MakeBytes(std::move(arg)));
  Client client;
  client.Host = request.Host;
  LogCapture capture;
  asio::io_context io;
  redis::Outcome outcome;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    outcome = co_await redis::runCommand(command, request, client);
  }, asio::detached);
  io.run();
  Answer answer;
  if (outcome.reply) {
    redis::StringSink sink(answer.bytes);
    outcome.reply->WriteTo(sink);
  }
  for (const auto& arg : request.Args) answer.args.push_back(*arg);
  answer.log = capture.Text();
  return answer;
}

struct Bounds {
  std::string name;
  std::size_t arity;
  std::size_t maxArgs;
  redis::CommandFlags flags = redis::kNoFlags;
  bool operator==(const Bounds&) const = default;
};

std::vector<Bounds> bounds(const redis::CommandTable& table) {
  std::vector<Bounds> rows;
  for (const auto& command : table) rows.push_back({command.name, command.arity, command.maxArgs, command.flags});
  return rows;
}

const redis::Command& row(const redis::CommandTable& table, std::string_view name) {
  const redis::Command* command = redis::findCommand(table, name);
  if (command == nullptr) throw std::runtime_error("no command " + std::string(name));
  return *command;
}

}  // namespace

TEST(CommandTable, SharedErrorRepliesKeepTheirWireText) {
  const std::pair<const redis::ErrorReply*, std::string> cases[] = {
      {&redis::ErrMethodNotSupported, "-ERROR Method is not supported\r\n"},
      {&redis::ErrNotEnoughArgs, "-ERROR Not enough arguments for the command\r\n"},
      {&redis::ErrWrongArgsNumber, "-ERROR Wrong number of arguments\r\n"},
      {&redis::ErrExpectInteger, "-ERROR Expected integer\r\n"},
      {&redis::ErrExpectPositivInteger, "-ERROR Expected positive integer\r\n"},
      {&redis::ErrExpectMorePair, "-ERROR Expected at least one key val pair\r\n"},
      {&redis::ErrExpectEvenPair, "-ERROR Got uneven number of key val pairs\r\n"},
  };
  for (const auto& [reply, bytes] : cases) EXPECT_EQ(reply->Error(), bytes);
}

TEST(CommandTable, CheckRefusesTablesThatCannotServe) {
  auto none = [](const Arguments&, Client&) -> Call { return &redis::ErrWrongArgsNumber; };
  struct Case {
    redis::CommandTable table;
    redis::Error error;
  };
  const Case cases[] = {
      {{{"a", 0, 0, none}, {"b", 1, redis::kNoArgLimit, none}}, {}},
      {{{"Echo", 1, 1, none}}, "command Echo is not lower-case"},
      {{{"a", 0, 0, none}, {"a", 1, 1, none}}, "command a is listed twice"},
      {{{"a", 2, 1, none}}, "command a reads more arguments than it allows"},
  };
  for (const auto& c : cases) EXPECT_EQ(redis::checkTable(c.table), c.error);
}

TEST(CommandTable, RunConvertsFillsRefusesAndLogs) {
  Recorder recorder;
  const redis::CommandTable table = recorder.Commands();
  ASSERT_FALSE(redis::checkTable(table));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string bytes;
    std::vector<std::string> argsAfter;
    std::string log;
  };
  // A refusal's log line carries the reply's wire text, line end included.
  const Case cases[] = {
      {"pair", {"k", "v"}, "+OK\r\n", {"k", "v"}, R"(127.0.0.1:5000 "pair" "k" "v")" "\n"},
      // Surplus arguments are refused before anything is logged.
      {"pair", {"k", "v", "extra"}, "-ERROR Wrong number of arguments\r\n", {"k", "v", "extra"}, ""},
      // Missing arguments are empty ones.
      {"pair", {}, "+OK\r\n", {"", ""}, R"(127.0.0.1:5000 "pair" "" "")" "\n"},
      {"number", {"21"}, ":42\r\n", {"21"}, R"(127.0.0.1:5000 "number" "21")" "\n"},
      {"number", {"2x"}, "-ERROR Expected integer\r\n", {"2x"},
       "error at checker and response -ERROR Expected integer\r\n\n"},
      {"number", {}, "-ERROR Expected integer\r\n", {""},
       "error at checker and response -ERROR Expected integer\r\n\n"},
      {"texts", {"a", "b", "c"}, "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n", {"a", "b", "c"},
       R"(127.0.0.1:5000 "texts" "a" "b" "c")" "\n"},
      {"texts", {}, "*1\r\n$-1\r\n", {""}, R"(127.0.0.1:5000 "texts" "")" "\n"},
      {"hash", {"h", "a", "1", "a", "2"}, ":1\r\n", {"h", "a", "1", "a", "2"},
       R"(127.0.0.1:5000 "hash" "h" "a" "1" "a" "2")" "\n"},
      {"hash", {"h", "a"}, "-ERROR Got uneven number of key val pairs\r\n", {"h", "a"},
       "error at checker and response -ERROR Got uneven number of key val pairs\r\n\n"},
      {"hash", {}, "-ERROR Got uneven number of key val pairs\r\n", {"", ""},
       "error at checker and response -ERROR Got uneven number of key val pairs\r\n\n"},
      {"who", {"x", "y"}, "$16\r\n127.0.0.1:5000:2\r\n", {"x", "y"}, R"(127.0.0.1:5000 "who" "x" "y")" "\n"},
      {"both", {}, "-ERROR both set\r\n", {}, R"(127.0.0.1:5000 "both")" "\n"},
      {"later", {"1"}, ":2\r\n", {"1"}, R"(127.0.0.1:5000 "later" "1")" "\n"},
      {"status", {}, "+QUEUED\r\n", {}, R"(127.0.0.1:5000 "status")" "\n"},
      // Missing arguments of a row that requires them are refused, not filled.
      {"required", {"a"}, "-ERROR Wrong number of arguments\r\n", {"a"}, ""},
      {"required", {}, "-ERROR Wrong number of arguments\r\n", {}, ""},
      {"required", {"a", "b", "c"}, "-ERROR Wrong number of arguments\r\n", {"a", "b", "c"}, ""},
      {"required", {"a", "b"}, "+OK\r\n", {"a", "b"}, R"(127.0.0.1:5000 "required" "a" "b")" "\n"},
      // An answer the handler gives at once is not logged as a command that ran.
      {"answered", {}, "+OK\r\n", {}, ""},
  };
  for (const auto& c : cases) {
    Answer answer = run(row(table, c.name), c.args);
    EXPECT_EQ(answer.bytes, c.bytes) << c.name;
    EXPECT_EQ(answer.args, c.argsAfter) << c.name;
    EXPECT_EQ(answer.log, c.log) << c.name;
  }
  // Refused commands never ran.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"k=v", "=", "3", "1", "ab"}));
}

TEST(CommandTable, HandlerRunsOnlyAfterTheCommandIsLogged) {
  const redis::Command command{"order", 0, 0, [](const Arguments&, Client&) -> Call {
                                 return []() -> asio::awaitable<redis::Outcome> {
                                   WSGATE_LOG(Debug, "body");
                                   co_return redis::okReply();
                                 }();
                               }};
  EXPECT_EQ(run(command, {}).log, "127.0.0.1:5000 \"order\"\nbody\n");
}

TEST(GatewayCommands, RowsAndArgumentBounds) {
  wsgate::proxy::Gateway gateway{wsgate::proxy::ProxyConfig{}};
  const redis::CommandTable table = gateway.control().Commands();
  ASSERT_FALSE(redis::checkTable(table));
  EXPECT_EQ(bounds(table), (std::vector<Bounds>{{"client", 1, redis::kNoArgLimit},
                                                 {"command", 0, redis::kNoArgLimit},
                                                 {"del", 1, 1},
                                                 {"echo", 1, 1, redis::kArgumentsRequired},
                                                 {"group", 0, redis::kNoArgLimit},
                                                 {"hello", 0, redis::kNoArgLimit, redis::kAuthOption},
                                                 {"info", 0, redis::kNoArgLimit},
                                                 {"number", 0, 0},
                                                 {"publish", 2, 2},
                                                 {"select", 1, 1},
                                                 {"set", 2, 2},
                                                 {"subscribe", 1, redis::kNoArgLimit, redis::kAllowedWhileSubscribed},
                                                 {"version", 0, 0}}));
  // Management methods are no commands, and names match lower-cased only.
  for (const char* name : {"init", "shutdown", "lock", "unlock", "initiation", "clearsubscribe", "Version"}) {
    EXPECT_EQ(redis::findCommand(table, name), nullptr) << name;
  }
}

TEST(GatewayCommands, RefusalsAndRepliesThatNeedNoClient) {
  wsgate::proxy::Gateway gateway{wsgate::proxy::ProxyConfig{}};
  const redis::CommandTable table = gateway.control().Commands();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string bytes;
    std::string log;
  };
  const Case cases[] = {
      {"version", {}, "$5\r\n0.0.6\r\n", R"(127.0.0.1:5000 "version")" "\n"},
      {"version", {"extra"}, "-ERROR Wrong number of arguments\r\n", ""},
      {"number", {"1"}, "-ERROR Wrong number of arguments\r\n", ""},
      {"del", {"a", "b"}, "-ERROR Wrong number of arguments\r\n", ""},
      {"echo", {}, "-ERROR Wrong number of arguments\r\n", ""},
      {"echo", {"a", "b"}, "-ERROR Wrong number of arguments\r\n", ""},
      {"echo", {""}, "$0\r\n\r\n", "127.0.0.1:5000 \"echo\" \"\"\n"},
      {"set", {"a", "b", "c"}, "-ERROR Wrong number of arguments\r\n", ""},
      {"publish", {"a", "b", "c"}, "-ERROR Wrong number of arguments\r\n", ""},
      {"publish", {"nobody", "x"}, ":0\r\n",
       "127.0.0.1:5000 \"publish\" \"nobody\" \"x\"\npublish message to nobody[0:0]\n"},
      {"publish", {}, ":0\r\n", "127.0.0.1:5000 \"publish\" \"\" \"\"\npublish message to [0:0]\n"},
  };
  for (const auto& c : cases) {
    Answer answer = run(row(table, c.name), c.args);
    EXPECT_EQ(answer.bytes, c.bytes) << c.name;
    EXPECT_EQ(answer.log, c.log) << c.name;
  }
}

TEST(ServerCommands, RowsBoundsAndFlags) {
  const redis::PasswordGate gate(std::nullopt);
  const redis::CommandTable table = redis::serverCommands(gate);
  ASSERT_FALSE(redis::checkTable(table));
  EXPECT_EQ(bounds(table),
            (std::vector<Bounds>{
                {"auth", 0, 2, redis::kAllowedBeforeAuth | redis::kSecretArguments},
                {"ping", 0, 1, redis::kAllowedWhileSubscribed},
                {"quit", 0, redis::kNoArgLimit, redis::kAllowedBeforeAuth | redis::kAllowedWhileSubscribed},
                {"unsubscribe", 0, redis::kNoArgLimit, redis::kAllowedWhileSubscribed}}));
}
