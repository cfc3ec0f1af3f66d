#include "redis/command_table.h"
#include "redis/error_replies.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
namespace redis = wsgate::redis;
using wsgate::platform::Bytes;
using wsgate::platform::MakeBytes;

namespace {

template <class H>
redis::Error registration(H& handler) {
  redis::CommandTable table;
  return redis::registerCommands(handler, table);
}

// Handlers whose one operation cannot become a command.
#define BAD_HANDLER(Name, Signature, Body)                                 \
  struct Name : redis::RedisHandler {                                      \
    Name() { Initiation(); }                                               \
    static auto Operations() { return std::tuple{redis::Op{"Foo", &Name::Foo}}; } \
    Signature Body                                                         \
  };

BAD_HANDLER(FloatParam, redis::Error Foo(double), { return {}; })
BAD_HANDLER(ClientSecond, redis::Error Foo(std::string, redis::Client&), { return {}; })
BAD_HANDLER(MapNotLast, redis::Error Foo(redis::ByteMap, std::string), { return {}; })
BAD_HANDLER(NoResult, void Foo(), {})
using Three = std::tuple<std::int64_t, std::int64_t, redis::Error>;
using TextLast = std::pair<std::int64_t, std::string>;
BAD_HANDLER(ThreeResults, Three Foo(), { return {}; })
BAD_HANDLER(LastNotError, TextLast Foo(), { return {}; })
BAD_HANDLER(BoolOnly, bool Foo(), { return true; })

struct TwoBad : redis::RedisHandler {
  TwoBad() { Initiation(); }
  static auto Operations() {
    return std::tuple{redis::Op{"alpha", &TwoBad::Alpha}, redis::Op{"Zed", &TwoBad::Zed}};
  }
  void Alpha() {}
  bool Zed() { return true; }
};

// Every parameter and result kind, recording what it was called with.
struct Recorder : redis::RedisHandler {
  Recorder() { Initiation(); }
  static auto Operations() {
    return std::tuple{redis::Op{"Pair", &Recorder::Pair},      redis::Op{"Number", &Recorder::Number},
                      redis::Op{"Texts", &Recorder::Texts},    redis::Op{"Hash", &Recorder::Hash},
                      redis::Op{"Who", &Recorder::Who},        redis::Op{"Both", &Recorder::Both},
                      redis::Op{"Float", &Recorder::Float},    redis::Op{"Later", &Recorder::Later},
                      redis::Op{"Values", &Recorder::Values},  redis::Op{"Status", &Recorder::Status}};
  }
  redis::Error Pair(std::string key, Bytes value) {
    calls.push_back(key + "=" + *value);
    return {};
  }
  std::pair<std::int64_t, redis::Error> Number(std::int64_t n) { return {n * 2, {}}; }
  std::pair<std::vector<std::string>, redis::Error> Texts(std::vector<std::string> texts) {
    calls.push_back(std::to_string(texts.size()));
    return {std::move(texts), {}};
  }
  std::pair<std::int64_t, redis::Error> Hash(std::string, redis::ByteMap map) {
    return {static_cast<std::int64_t>(map.size()), {}};
  }
  std::pair<std::string, redis::Error> Who(redis::Client& client, std::vector<Bytes> rest) {
    return {client.Host + ":" + std::to_string(rest.size()), {}};
  }
  std::pair<std::int64_t, redis::Error> Both() { return {5, std::string("both set")}; }
  std::pair<double, redis::Error> Float() { return {1.5, {}}; }
  asio::awaitable<std::pair<std::int64_t, redis::Error>> Later(std::int64_t n) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::pair<std::int64_t, redis::Error>{n + 1, {}};
  }
  std::pair<redis::ValueList, redis::Error> Values() { return {redis::ValueList{std::int64_t{1}, std::string("a")}, {}}; }
  std::pair<redis::StatusReply, redis::Error> Status() { return {redis::StatusReply("QUEUED"), {}}; }
  std::vector<std::string> calls;
};

struct Answer {
  std::string bytes;
  redis::Error error;
  std::vector<std::string> args;  // the request's arguments afterwards
};

Answer dispatch(const redis::CommandTable& table, std::string name, std::vector<std::string> args) {
  redis::Request request;
  request.Name = std::move(name);
  request.Host = "127.0.0.1:5000";
  for (auto& arg : args) request.Args.push_back(MakeBytes(std::move(arg)));
  redis::Client client;
  client.Host = request.Host;
  asio::io_context io;
  redis::Outcome outcome;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    outcome = co_await table.at(request.Name)(request, client);
  }, asio::detached);
  io.run();
  Answer answer;
  if (outcome.reply) {
    redis::StringSink sink(answer.bytes);
    outcome.reply->WriteTo(sink);
  }
  answer.error = outcome.error;
  for (const auto& arg : request.Args) answer.args.push_back(*arg);
  return answer;
}

}  // namespace

TEST(CommandTable, RegistrationErrorsNameTheFault) {
  FloatParam floatParam;
  ClientSecond clientSecond;
  MapNotLast mapNotLast;
  NoResult noResult;
  ThreeResults threeResults;
  LastNotError lastNotError;
  BoolOnly boolOnly;
  TwoBad twoBad;
  EXPECT_EQ(registration(floatParam), "Argument 1: wrong type double ()");
  EXPECT_EQ(registration(clientSecond), "Argument 2: wrong type wsgate::redis::Client ()");
  EXPECT_EQ(registration(mapNotLast), "Map should be the last argument");
  EXPECT_EQ(registration(noResult), "Not enough return values for method Foo");
  EXPECT_EQ(registration(threeResults), "Too many return values for method Foo");
  EXPECT_EQ(registration(lastNotError), "The last return value must be an error (not std::string)");
  EXPECT_EQ(registration(boolOnly), "The last return value must be an error (not bool)");
  // Names are taken in byte order: "Zed" comes before "alpha".
  EXPECT_EQ(registration(twoBad), "The last return value must be an error (not bool)");
}

TEST(CommandTable, WithoutShieldsTheBaseOperationsFailFirst) {
  struct Bare : redis::RedisHandler {
    static auto Operations() { return std::tuple{}; }
  } bare;
  EXPECT_EQ(registration(bare), "The last return value must be an error (not bool)");
}

TEST(CommandTable, HoldsUnshieldedOperationsUnderLowerCaseNames) {
  Recorder recorder;
  recorder.SetShield("Float");
  redis::CommandTable table;
  ASSERT_FALSE(redis::registerCommands(recorder, table));
  EXPECT_TRUE(table.contains("pair"));
  EXPECT_TRUE(table.contains("later"));
  EXPECT_FALSE(table.contains("float"));
  EXPECT_FALSE(table.contains("initiation"));
  EXPECT_FALSE(table.contains("checkshield"));
  EXPECT_EQ(table.size(), 9u);
}

TEST(CommandTable, CheckersConvertFillAndRefuse) {
  Recorder recorder;
  redis::CommandTable table;
  ASSERT_FALSE(redis::registerCommands(recorder, table));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string bytes;
    std::vector<std::string> argsAfter;
  };
  const Case cases[] = {
      {"pair", {"k", "v"}, "+OK\r\n", {"k", "v"}},
      {"pair", {"k", "v", "extra"}, "-ERROR Wrong number of arguments\r\n", {"k", "v", "extra"}},
      {"pair", {}, "+OK\r\n", {"", ""}},
      {"number", {"21"}, ":42\r\n", {"21"}},
      {"number", {"2x"}, "-ERROR Expected integer\r\n", {"2x"}},
      {"number", {}, "-ERROR Expected integer\r\n", {""}},
      {"texts", {"a", "b", "c"}, "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n", {"a", "b", "c"}},
      {"texts", {}, "*1\r\n$-1\r\n", {""}},
      {"hash", {"h", "a", "1", "a", "2"}, ":1\r\n", {"h", "a", "1", "a", "2"}},
      {"hash", {"h", "a"}, "-ERROR Got uneven number of key val pairs\r\n", {"h", "a"}},
      {"hash", {}, "-ERROR Got uneven number of key val pairs\r\n", {"", ""}},
      {"who", {"x", "y"}, "$16\r\n127.0.0.1:5000:2\r\n", {"x", "y"}},
      {"both", {}, "-ERROR both set\r\n", {}},
      {"later", {"1"}, ":2\r\n", {"1"}},
      {"values", {}, "*2\r\n:1\r\n$1\r\na\r\n", {}},
      {"status", {}, "+QUEUED\r\n", {}},
  };
  for (const auto& c : cases) {
    Answer answer = dispatch(table, c.name, c.args);
    EXPECT_EQ(answer.bytes, c.bytes) << c.name;
    EXPECT_FALSE(answer.error) << c.name;
    EXPECT_EQ(answer.args, c.argsAfter) << c.name;
  }
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"k=v", "=", "3", "1"}));

  Answer unsupported = dispatch(table, "float", {});
  EXPECT_EQ(unsupported.bytes, "");
  EXPECT_EQ(unsupported.error, "Unsupported type: 1.5 (double)");
}
