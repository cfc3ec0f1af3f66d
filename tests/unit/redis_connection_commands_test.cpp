// The connection commands as the gateway's dispatcher runs them, in order on
// one connection record, and the INFO text they share with the gateway.
#include "proxy/gateway/gateway.h"
#include "redis/command_table.h"
#include "redis/connection.h"
#include "redis/connection_commands.h"
#include "redis/dispatcher.h"
#include "redis/info_text.h"

#include "dispatch_once.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace asio = boost::asio;
namespace redis = wsgate::redis;

namespace {

// Far more than the replies of one test.
constexpr std::size_t kQueueBytes = 1u << 20;

// One control connection of the gateway, its socket never opened: the
// commands only read its id.
class Session {
 public:
  Session() : conn_(redis::Connection::Make(redis::Connection::Socket(io_), kQueueBytes)) {
    client_.Conn = conn_;
    client_.Host = "127.0.0.1:5000";
    client_.Time = std::chrono::system_clock::now();
  }

  std::string Send(const std::string& name, const std::vector<std::string>& args) {
    return ReplyBytes(DispatchOnce(io_, dispatcher_, client_, name, args), redis::Protocol::Resp2);
  }

  redis::ConnectionId Id() const { return conn_->Id(); }

 private:
  asio::io_context io_;
  wsgate::proxy::Gateway gateway_{wsgate::proxy::ProxyConfig{}};
  const redis::Dispatcher dispatcher_{gateway_.control().Commands(), std::nullopt};
  std::shared_ptr<redis::Connection> conn_;
  redis::Client client_;
};

struct Step {
  std::string name;
  std::vector<std::string> args;
  std::string bytes;
};

void runSteps(Session& session, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    EXPECT_EQ(session.Send(step.name, step.args), step.bytes)
        << step.name << " " << fmt::format("{}", fmt::join(step.args, " "));
  }
}

}  // namespace

TEST(ConnectionCommands, AnswerAsRedisServerDoes) {
  Session session;
  const std::string longName(redis::kMaxClientAttributeBytes + 1, 'n');
  const std::string tooLong = fmt::format("-ERR Client names and library names and versions are limited to {} bytes.\r\n",
                                          redis::kMaxClientAttributeBytes);
  runSteps(session, {
      {"ping", {}, "+PONG\r\n"},
      {"ping", {"hello"}, "$5\r\nhello\r\n"},
      {"ping", {""}, "$0\r\n\r\n"},
      {"ping", {"a", "b"}, "-ERROR Wrong number of arguments\r\n"},
      {"echo", {"a b"}, "$3\r\na b\r\n"},
      {"echo", {""}, "$0\r\n\r\n"},
      {"echo", {}, "-ERROR Wrong number of arguments\r\n"},
      {"select", {"0"}, "+OK\r\n"},
      {"select", {"1"}, "-ERR DB index is out of range\r\n"},
      {"select", {"-1"}, "-ERR DB index is out of range\r\n"},
      {"select", {"zero"}, "-ERR value is not an integer or out of range\r\n"},
      {"command", {}, "*0\r\n"},
      {"command", {"DOCS"}, "*0\r\n"},
      {"command", {"docs", "get", "set"}, "*0\r\n"},
      {"command", {"Info", "get"}, "*0\r\n"},
      {"command", {"COUNT"}, ":0\r\n"},
      {"command", {"count", "x"}, "-ERR wrong number of arguments for 'command|count' command\r\n"},
      {"command", {"what"}, "-ERR unknown subcommand 'what'. Try COMMAND HELP.\r\n"},
      {"auth", {"secret"},
       "-ERR AUTH <password> called without any password configured for the default user. Are you sure your "
       "configuration is correct?\r\n"},
      {"auth", {"default", "secret"},
       "-ERR AUTH <password> called without any password configured for the default user. Are you sure your "
       "configuration is correct?\r\n"},
      {"client", {"GETNAME"}, "$-1\r\n"},
      {"client", {"SETNAME", "worker-1"}, "+OK\r\n"},
      {"client", {"getname"}, "$8\r\nworker-1\r\n"},
      {"client", {"setname", "two words"},
       "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"},
      {"client", {"setname", longName}, tooLong},
      {"client", {"getname"}, "$8\r\nworker-1\r\n"},
      {"client", {"setname", ""}, "+OK\r\n"},
      {"client", {"getname"}, "$-1\r\n"},
      {"client", {"setname"}, "-ERR wrong number of arguments for 'client|setname' command\r\n"},
      {"client", {"SETINFO", "LIB-NAME", "redis-py"}, "+OK\r\n"},
      {"client", {"setinfo", "lib-ver", "4.3.4"}, "+OK\r\n"},
      {"client", {"setinfo", "lib-ver", "4 3"}, "-ERR lib-ver cannot contain spaces, newlines or special characters.\r\n"},
      {"client", {"setinfo", "color", "red"}, "-ERR Unrecognized option 'color'\r\n"},
      {"client", {"ID"}, fmt::format(":{}\r\n", session.Id())},
      {"client", {"id", "x"}, "-ERR wrong number of arguments for 'client|id' command\r\n"},
      {"client", {"kill", "x"}, "-ERR unknown subcommand 'kill'. Try CLIENT HELP.\r\n"},
      // A peer's text in an error line stays on that line.
      {"client", {"a\r\nb"}, "-ERR unknown subcommand 'a  b'. Try CLIENT HELP.\r\n"},
      {"client", {}, "-ERR unknown subcommand ''. Try CLIENT HELP.\r\n"},
  });
  const std::string info = session.Send("client", {"info"});
  const std::string line =
      fmt::format("id={} addr=127.0.0.1:5000 name= age=0 idle=0 flags=N db=0 sub=0 psub=0 multi=-1 qbuf=0 "
                  "qbuf-free=0 argv-mem=0 obl=0 oll=0 omem=0 tot-mem=0 lib-name=redis-py lib-ver=4.3.4\n",
                  session.Id());
  EXPECT_EQ(info, fmt::format("${}\r\n{}\r\n", line.size(), line));
}

TEST(ConnectionCommands, HelloSetnameNamesTheConnectionAsClientSetnameDoes) {
  Session session;
  const std::string hello = session.Send("hello", {"2", "SETNAME", "worker-2"});
  EXPECT_EQ(hello.substr(0, 4), "*14\r");
  runSteps(session, {
      {"client", {"getname"}, "$8\r\nworker-2\r\n"},
      // A name CLIENT SETNAME refuses is refused here too, and changes nothing.
      {"hello", {"2", "setname", "two words"},
       "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"},
      {"hello", {"2", "SETNAME", std::string(redis::kMaxClientAttributeBytes + 1, 'n')},
       fmt::format("-ERR Client names and library names and versions are limited to {} bytes.\r\n",
                   redis::kMaxClientAttributeBytes)},
      {"client", {"getname"}, "$8\r\nworker-2\r\n"},
      // Without a password, the AUTH option is refused before the name is taken.
      {"hello", {"2", "AUTH", "default", "x", "SETNAME", "other"},
       "-ERR AUTH <password> called without any password configured for the default user. Are you sure your "
       "configuration is correct?\r\n"},
      {"client", {"getname"}, "$8\r\nworker-2\r\n"},
      // The last SETNAME of one HELLO wins, as the options are read in order.
      {"hello", {"2", "SETNAME", "a", "SETNAME", "b"}, session.Send("hello", {"2"})},
      {"client", {"getname"}, "$1\r\nb\r\n"},
  });
}

TEST(InfoText, SelectsSectionsAsRedisServerDoes) {
  const std::vector<redis::InfoSection> all = {
      {"Server", {{"a", "1"}, {"b", "two"}}},
      {"Clients", {{"c", "3"}}},
  };
  const std::string server = "# Server\r\na:1\r\nb:two\r\n";
  const std::string clients = "# Clients\r\nc:3\r\n";
  const std::string both = server + "\r\n" + clients;
  struct Case {
    std::vector<std::string> requested;
    std::string text;
  };
  const Case cases[] = {
      {{}, both},
      {{"all"}, both},
      {{"DEFAULT"}, both},
      {{"everything"}, both},
      {{"server"}, server},
      {{"CLIENTS"}, clients},
      {{"clients", "server"}, both},
      {{"nothing"}, ""},
      {{"nothing", "clients"}, clients},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redis::InfoText(all, c.requested), c.text) << fmt::format("{}", fmt::join(c.requested, " "));
  }
}
