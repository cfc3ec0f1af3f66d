// The password gate on one connection record: what passes before and after
// the password, and redis-server's refusals.
#include "redis/password_gate.h"

#include "redis/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace redis = wsgate::redis;
using wsgate::platform::MakeBytes;

namespace {

constexpr const char* kPasswordText = "s3cret";
// Stands for Check returning no outcome. The gate's own replies here start with + or -, so the two
// cannot be mistaken.
constexpr const char* kPasses = "passes";
constexpr const char* kNoAuth = "-NOAUTH Authentication required.\r\n";
constexpr const char* kWrongArity = "-ERROR Wrong number of arguments\r\n";
constexpr const char* kWrongPass = "-WRONGPASS invalid username-password pair or user is disabled.\r\n";

struct Step {
  std::string name;
  std::vector<std::string> args;
  std::string answer;  // the gate's reply, or kPasses
  // Left empty, args must come through unchanged, so a step cannot expect a command to lose all
  // its arguments.
  std::vector<std::string> argsAfter{};  // what runs on, when it passes and differs
};

// Holds one gate and one connection record for its whole life, so a step sees what earlier steps
// left in client_. A new Gate starts again with a fresh connection.
class Gate {
 public:
  explicit Gate(std::optional<std::string> password) : gate_(password) {}

  void Run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      redis::Request request;
      request.Name = step.name;
      for (const auto& arg : step.args) request.Args.push_back(MakeBytes(arg));
      // Check may take arguments out of the request, so the request is built anew for each step
      // and compared afterwards.
      std::optional<redis::Outcome> outcome = gate_.Check(request, client_);
      std::string answer = kPasses;
      if (outcome) {
        answer.clear();
        redis::StringSink sink(answer);
        outcome->reply->WriteTo(sink);
      }
      EXPECT_EQ(answer, step.answer) << step.name;
      if (outcome) continue;
      std::vector<std::string> left;
      for (const auto& arg : request.Args) left.push_back(*arg);
      EXPECT_EQ(left, step.argsAfter.empty() ? step.args : step.argsAfter) << step.name;
    }
  }

 private:
  redis::PasswordGate gate_;
  redis::Client client_;
};

TEST(PasswordGate, WithoutAPasswordEverythingPasses) {
  Gate(std::nullopt).Run({
      {"set", {"*", "x"}, kPasses},
      {"auth", {"x"}, kPasses},
      {"hello", {"3", "AUTH", "u", "p"}, kPasses},
  });
}

TEST(PasswordGate, AuthOpensTheConnection) {
  // The steps depend on their order. Up to the +OK the connection stays shut: the right password
  // under the user name other is refused, and a third argument is an arity error although the
  // first two are right.
  Gate(kPasswordText).Run({
      {"set", {"*", "x"}, kNoAuth},
      {"subscribe", {"*"}, kNoAuth},
      {"unsubscribe", {}, kNoAuth},
      {"ping", {}, kNoAuth},
      {"auth", {"wrong"}, kWrongPass},
      {"auth", {"other", kPasswordText}, kWrongPass},
      {"auth", {}, kWrongArity},
      {"auth", {"default", kPasswordText, "x"}, kWrongArity},
      {"number", {}, kNoAuth},
      {"auth", {"default", kPasswordText}, "+OK\r\n"},
      {"set", {"*", "x"}, kPasses},
      // A wrong password later keeps the connection open.
      {"auth", {"wrong"}, kWrongPass},
      {"number", {}, kPasses},
  });
  // On a fresh connection, the password alone works as well as the form with the user name
  // default.
  Gate(kPasswordText).Run({{"auth", {kPasswordText}, "+OK\r\n"}, {"publish", {"*", "x"}, kPasses}});
}

TEST(PasswordGate, QuitPassesBeforeThePassword) { Gate(kPasswordText).Run({{"quit", {}, kPasses}}); }

TEST(PasswordGate, HelloAuthOpensTheConnectionAndRunsOnWithoutTheOption) {
  // Swapped user and password are refused, while lower-case auth is taken like AUTH. That step
  // loses three arguments (the option, user and password), so {3, SETNAME, n} runs on. The later
  // hello 2 needs no password because the connection is already open.
  Gate(kPasswordText).Run({
      {"hello", {"3"}, "-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO "
                       "<proto> AUTH <user> <pass> option can be used to authenticate the client and select the "
                       "RESP protocol version at the same time\r\n"},
      {"hello", {"3", "AUTH", "default", "wrong"}, kWrongPass},
      {"hello", {"3", "AUTH", kPasswordText, "default"}, kWrongPass},
      {"hello", {"3", "auth", "default", kPasswordText, "SETNAME", "n"}, kPasses, {"3", "SETNAME", "n"}},
      {"hello", {"2"}, kPasses},
      {"info", {}, kPasses},
  });
}

}  // namespace
